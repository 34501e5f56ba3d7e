// Memory bus and cartridge mappers.
#include "runtime/gbrt.h"

uint8_t g_joypad_dpad = 0xFF;
uint8_t g_joypad_buttons = 0xFF;
