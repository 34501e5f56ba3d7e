// Replacement music: an OGG Vorbis track from the enabled mod sources plays
// in place of the game's own song of the same number. Tracks are opened and
// freed on the main thread and decoded and mixed on the audio thread, on top
// of the game's sound, behind a lock the mixer only ever tries.
#pragma once
#include <cstdint>

// Main thread.

// Rebuilds the song table from the mod sources (files "XX....ogg" and
// music.json in folders named music) and restarts the current song from it.
void music_replace_rescan();
// The game's song number (0-255; anything else is no song) and the output
// frames already queued: an unchanged number does nothing; a new one fades
// the playing track out and the new one in once those frames have played.
void music_replace_set_song(unsigned song, unsigned delay_frames);
// Frees the tracks the mixer has finished with.
void music_replace_collect();
// 1 while the last song change installed a replacement track.
int music_replace_active();

void music_replace_set_enabled(bool on);
int music_replace_get_enabled();
// 0..2 (values outside are clamped, not-a-number gives 2).
void music_replace_set_volume(float volume);
float music_replace_get_volume();
// Prints the table and each opened track to standard error.
void music_replace_set_log(bool on);
int music_replace_track_count();
// The song numbers with a track, as two upper-case hex digits each,
// separated by single spaces.
const char* music_replace_track_list();

// Audio thread: adds the playing tracks into `frames` frames of interleaved
// stereo at `device_rate`, scaled by `gain`, each addition saturated.
void music_replace_mix(int16_t* out, int frames, int device_rate, float gain);
