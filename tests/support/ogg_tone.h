// OGG Vorbis files made at test time (a sine of a chosen frequency, rate,
// length, channels and comments), and the measures tests compare decoded
// sound with: frequency and level, never samples (the coding is lossy).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OggTone {
  int rate = 44100;
  int channels = 2;
  int64_t frames = 44100;
  double frequency = 440.0;
  double amplitude = 0.5;  // of full scale
  // Per-channel factor on the amplitude; empty: every channel the same.
  std::vector<double> channel_levels;
  std::vector<std::string> comments;  // "KEY=value"
  float quality = 0.3f;               // vorbisenc's VBR quality
  int serial = 0x5EED;                // links of a chained stream need their own
};

std::vector<uint8_t> make_ogg(const OggTone& tone);

// Rewrites the sample rate in the stream's identification header (and the
// page's checksum), for streams no encoder would make.
void set_ogg_rate(std::vector<uint8_t>& ogg, uint32_t rate);

// Interleaved stereo as the mixer and the device hold it.
struct Stereo {
  std::vector<int16_t> samples;
  size_t frames() const { return samples.size() / 2; }
  // One side (0 left, 1 right) of frames [begin, end).
  std::vector<int16_t> side(int channel, size_t begin = 0, size_t end = SIZE_MAX) const;
};

// Frequency from the upward zero crossings, each placed between its
// samples; 0 with fewer than two crossings.
double tone_frequency(const std::vector<int16_t>& s, double rate);
double tone_rms(const std::vector<int16_t>& s);
// Amplitude of the component at `frequency` (a single-bin DFT), in the
// units of the samples.
double tone_level_at(const std::vector<int16_t>& s, double rate, double frequency);
