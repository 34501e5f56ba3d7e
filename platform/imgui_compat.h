// Dear ImGui with its SDL2 platform back-end and SDL_Renderer back-end.
// Debian's packaged release is older: its back-end headers and functions
// carry the earlier names, so the newer names used in the host are mapped here.
#pragma once
#include <imgui.h>

#if IMGUI_VERSION_NUM < 18910
#include <backends/imgui_impl_sdl.h>
#include <backends/imgui_impl_sdlrenderer.h>
#define ImGui_ImplSDLRenderer2_Init ImGui_ImplSDLRenderer_Init
#define ImGui_ImplSDLRenderer2_Shutdown ImGui_ImplSDLRenderer_Shutdown
#define ImGui_ImplSDLRenderer2_NewFrame ImGui_ImplSDLRenderer_NewFrame
#define ImGui_ImplSDLRenderer2_RenderDrawData ImGui_ImplSDLRenderer_RenderDrawData
#else
#include <backends/imgui_impl_sdl2.h>
#include <backends/imgui_impl_sdlrenderer2.h>
#endif
