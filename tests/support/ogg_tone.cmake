# gbtest_ogg: OGG files made at test time (tests/support/ogg_tone.h). The
# encoder's .pc files keep libvorbis private, so all three are named.
if(NOT TARGET gbtest_ogg)
  pkg_check_modules(VORBISENC REQUIRED IMPORTED_TARGET vorbisenc vorbis ogg)
  add_library(gbtest_ogg STATIC ${CMAKE_CURRENT_LIST_DIR}/ogg_tone.cpp)
  target_include_directories(gbtest_ogg PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(gbtest_ogg PUBLIC PkgConfig::VORBISENC)
endif()
