// 16-bit stereo 44,100 Hz WAV output for `gbrun --audio-out`: samples are
// streamed to the file and the header sizes are filled in on close.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

struct GbrunWav {
  FILE* file = nullptr;
  std::string path;
  uint64_t frames = 0;
  bool write_failed = false;
  bool full = false;  // the 4 GiB size field cannot count more
  std::vector<uint8_t> block;
};

namespace gbrun_wav_detail {
constexpr uint32_t kRate = 44100;
constexpr size_t kHeaderBytes = 44;
constexpr size_t kBlockFrames = 4096;
// Largest data size a RIFF header can state.
constexpr uint64_t kMaxFrames = (0xFFFFFFFFull - (kHeaderBytes - 8)) / 4;

inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void header(uint8_t* h, uint64_t frames) {
  const uint32_t data = static_cast<uint32_t>(frames * 4);
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, data + static_cast<uint32_t>(kHeaderBytes - 8));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 2);  // stereo
  put_u32(h + 24, kRate);
  put_u32(h + 28, kRate * 4);
  put_u16(h + 32, 4);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data);
}
inline void flush(GbrunWav* w) {
  if (w->file && !w->block.empty() && !w->write_failed &&
      std::fwrite(w->block.data(), 1, w->block.size(), w->file) != w->block.size()) {
    w->write_failed = true;
  }
  w->block.clear();
}
}  // namespace gbrun_wav_detail

inline bool gbrun_wav_open(GbrunWav* w, const std::string& path, std::string* error) {
  w->path = path;
  w->file = std::fopen(path.c_str(), "wb");
  if (!w->file) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t h[gbrun_wav_detail::kHeaderBytes];
  gbrun_wav_detail::header(h, 0);
  if (std::fwrite(h, 1, sizeof h, w->file) != sizeof h) w->write_failed = true;
  w->block.reserve(gbrun_wav_detail::kBlockFrames * 4);
  return true;
}

inline void gbrun_wav_add(GbrunWav* w, int16_t left, int16_t right) {
  if (!w->file) return;
  if (w->frames >= gbrun_wav_detail::kMaxFrames) {
    w->full = true;
    return;
  }
  uint8_t frame[4];
  gbrun_wav_detail::put_u16(frame, static_cast<uint16_t>(left));
  gbrun_wav_detail::put_u16(frame + 2, static_cast<uint16_t>(right));
  w->block.insert(w->block.end(), frame, frame + 4);
  ++w->frames;
  if (w->block.size() >= gbrun_wav_detail::kBlockFrames * 4) gbrun_wav_detail::flush(w);
}

// Writes what is buffered and the final sizes. False with a message when
// anything could not be written (the file is then incomplete).
inline bool gbrun_wav_close(GbrunWav* w, std::string* error) {
  if (!w->file) return true;
  gbrun_wav_detail::flush(w);
  uint8_t h[gbrun_wav_detail::kHeaderBytes];
  gbrun_wav_detail::header(h, w->frames);
  if (std::fseek(w->file, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, w->file) != sizeof h) {
    w->write_failed = true;
  }
  if (std::fclose(w->file) != 0) w->write_failed = true;
  w->file = nullptr;
  if (w->write_failed) {
    *error = "could not write all of " + w->path;
    return false;
  }
  if (w->full) {
    *error = w->path + " is full (a WAV file holds at most 4 GiB); later samples were left out";
    return false;
  }
  return true;
}
