/*
 * Synthesizes sine tones as complete Ogg Vorbis streams in memory, and measures PCM samples by
 * frequency, RMS and single-bin level. The encoder feeds blocks of sine through libvorbis, which
 * yields packets, and through libogg, which packs them into pages appended to one byte vector. The
 * rate patcher edits a finished stream in place and recomputes the first page's checksum. The
 * measuring functions hold no state and work on one channel, which Stereo::side extracts.
 */
#include "ogg_tone.h"

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

void append_page(std::vector<uint8_t>& out, const ogg_page& page) {
  out.insert(out.end(), page.header, page.header + page.header_len);
  out.insert(out.end(), page.body, page.body + page.body_len);
}

// The checksum of an Ogg page: CRC-32 with polynomial 0x04C11DB7, not
// reflected, initial value 0, over the page with its checksum field zeroed.
uint32_t page_crc(const uint8_t* page, size_t size) {
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= uint32_t(page[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

}  // namespace

std::vector<uint8_t> make_ogg(const OggTone& tone) {
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, tone.channels, tone.rate, tone.quality) != 0) {
    vorbis_info_clear(&vi);
    throw std::runtime_error("vorbisenc refuses " + std::to_string(tone.channels) + " channels at " +
                             std::to_string(tone.rate) + " Hz");
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  for (const std::string& c : tone.comments) vorbis_comment_add(&vc, c.c_str());
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, tone.serial);

  std::vector<uint8_t> out;
  ogg_packet id, comments, code;
  vorbis_analysis_headerout(&vd, &vc, &id, &comments, &code);
  ogg_stream_packetin(&os, &id);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &code);
  ogg_page page;
  while (ogg_stream_flush(&os, &page)) append_page(out, page);

  // Empties the encoder after each write: blocks become packets, and packets become pages once
  // libogg has enough data. What is left in the stream waits for the final flush.
  const auto drain = [&] {
    ogg_packet packet;
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      while (vorbis_bitrate_flushpacket(&vd, &packet)) {
        ogg_stream_packetin(&os, &packet);
        while (ogg_stream_pageout(&os, &page)) append_page(out, page);
      }
    }
  };
  const double w = 2.0 * M_PI * tone.frequency / tone.rate;
  constexpr int chunk = 4096;
  for (int64_t done = 0; done < tone.frames;) {
    const int n = int(std::min<int64_t>(chunk, tone.frames - done));
    float** buffer = vorbis_analysis_buffer(&vd, n);
    for (int c = 0; c < tone.channels; ++c) {
      const double level = size_t(c) < tone.channel_levels.size() ? tone.channel_levels[size_t(c)] : 1.0;
      // The phase comes from the absolute frame, done + i, so the sine runs on without a jump
      // between chunks. A restart at each chunk would add clicks and disturb the measured
      // frequency.
      for (int i = 0; i < n; ++i) buffer[c][i] = float(tone.amplitude * level * std::sin(w * double(done + i)));
    }
    vorbis_analysis_wrote(&vd, n);
    drain();
    done += n;
  }
  // Writing zero frames tells libvorbis that the input has ended, so the next drain delivers the
  // remaining blocks and marks the last packet.
  vorbis_analysis_wrote(&vd, 0);
  drain();
  while (ogg_stream_flush(&os, &page)) append_page(out, page);

  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}

void set_ogg_rate(std::vector<uint8_t>& ogg, uint32_t rate) {
  // The first page holds the identification header alone: 27 bytes, the
  // segment table, then 0x01 "vorbis", version (4), channels (1), rate (4).
  if (ogg.size() < 27 || ogg[0] != 'O') throw std::runtime_error("not an Ogg page");
  const size_t segments = ogg[26];
  size_t body = 0;
  for (size_t i = 0; i < segments; ++i) body += ogg[27 + i];
  const size_t header = 27 + segments;
  // Skips type (1), "vorbis" (6), version (4) and channels (1), 12 bytes in all. With one segment
  // the header is 28 bytes and the rate starts at byte 40.
  const size_t at = header + 12;
  for (int i = 0; i < 4; ++i) ogg[at + size_t(i)] = uint8_t(rate >> (8 * i));
  for (int i = 0; i < 4; ++i) ogg[22 + size_t(i)] = 0;
  const uint32_t crc = page_crc(ogg.data(), header + body);
  for (int i = 0; i < 4; ++i) ogg[22 + size_t(i)] = uint8_t(crc >> (8 * i));
}

std::vector<int16_t> Stereo::side(int channel, size_t begin, size_t end) const {
  std::vector<int16_t> out;
  end = std::min(end, frames());
  for (size_t i = begin; i < end; ++i) out.push_back(samples[2 * i + size_t(channel)]);
  return out;
}

double tone_frequency(const std::vector<int16_t>& s, double rate) {
  double first = -1.0, last = -1.0;
  size_t crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      // Linear interpolation between the two samples: -100 followed by 300 puts the crossing 0.25
      // of a sample after the first.
      const double at = double(i - 1) + -s[i - 1] / double(s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  // N crossings enclose N - 1 periods: 11 crossings spread over 1000 samples at 44100 Hz give 441
  // Hz.
  return double(crossings - 1) * rate / (last - first);
}

double tone_rms(const std::vector<int16_t>& s) {
  if (s.empty()) return 0.0;
  double sum = 0.0;
  for (int16_t v : s) sum += double(v) * v;
  return std::sqrt(sum / double(s.size()));
}

double tone_level_at(const std::vector<int16_t>& s, double rate, double frequency) {
  if (s.empty()) return 0.0;
  const double w = 2.0 * M_PI * frequency / rate;
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < s.size(); ++i) {
    re += s[i] * std::cos(w * double(i));
    im += s[i] * std::sin(w * double(i));
  }
  // Correlating a sine of amplitude A with itself over N samples sums to about N * A / 2, hence
  // the factor 2 / N.
  return 2.0 * std::hypot(re, im) / double(s.size());
}
