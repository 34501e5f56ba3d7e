/*
 * Writes PNG files to memory from a per-sample callback and reads PNG files back as 32-bit colour
 * words. Writing goes through libpng's low-level interface, so that tests can pick any colour
 * type, depth, palette and interlacing; reading uses its simplified interface, which converts all
 * of these to one layout. A failure on either side shows as an empty vector, not as an exception.
 */
#include "png_writer.h"

#include <png.h>

#include <bit>

namespace {

// libpng hands over the file in pieces; the I/O pointer set in png_file is the vector they are
// appended to.
void append_png_bytes(png_structp png, png_bytep data, size_t n) {
  std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void flush_png(png_structp) {}

int channels_of(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    // Grey and palette pictures have one sample per pixel.
    default: return 1;
  }
}

}  // namespace

std::vector<uint8_t> png_file(const PngSpec& spec) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error in the calls below by jumping back here, which turns a refused spec
  // into an empty result instead of a partial file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, append_png_bytes, flush_png);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) {
    std::vector<png_color> colours;
    // Bytes left over after the last full triple are ignored.
    for (size_t i = 0; i + 2 < spec.palette.size(); i += 3)
      colours.push_back({spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
    png_set_PLTE(png, info, colours.data(), int(colours.size()));
  }
  if (!spec.palette_alpha.empty())
    png_set_tRNS(png, info, spec.palette_alpha.data(), int(spec.palette_alpha.size()), nullptr);
  // Header, palette and transparency must be set by now, as this call writes the chunks that come
  // before the image data.
  png_write_info(png, info);

  const int channels = channels_of(spec.colour_type);
  const size_t row_bits = size_t(spec.width) * channels * spec.bit_depth;
  // Row bits are rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes. The
  // zero fill matters because narrow samples are ORed in.
  std::vector<std::vector<uint8_t>> rows(spec.height, std::vector<uint8_t>((row_bits + 7) / 8, 0));
  for (uint32_t y = 0; y < spec.height; ++y) {
    size_t bit = 0;
    for (uint32_t x = 0; x < spec.width; ++x) {
      // The bit offset restarts with each row. At depth 2 the second sample of a row has bit = 2
      // and is shifted left by 8 - 2 - 2 = 4, into bits 5 and 4.
      for (int c = 0; c < channels; ++c, bit += spec.bit_depth) {
        const uint16_t v = spec.sample(x, y, c);
        if (spec.bit_depth == 16) {
          // PNG stores 16-bit samples with the high byte first.
          rows[y][bit / 8] = uint8_t(v >> 8);
          rows[y][bit / 8 + 1] = uint8_t(v);
        } else {
          // Samples narrower than a byte are packed from the high bits.
          rows[y][bit / 8] |= uint8_t(v << (8 - spec.bit_depth - bit % 8));
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (std::vector<uint8_t>& r : rows) pointers.push_back(r.data());
  // Handing over the whole image lets libpng make the several passes of an interlaced file itself.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> flat_png(uint32_t side, uint32_t argb) {
  PngSpec spec;
  spec.width = spec.height = side;
  spec.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  spec.sample = [argb](uint32_t, uint32_t, int c) -> uint16_t {
    // Channels come in the order R, G, B, A: 0xFF336699 gives 0x33, 0x66, 0x99, 0xFF.
    const int shift[] = {16, 8, 0, 24};
    return uint16_t(argb >> shift[c] & 0xFF);
  };
  return png_file(spec);
}


// Width and height are written on success alone, so callers should give them a starting value.
std::vector<uint32_t> read_png_argb(const std::string& path, uint32_t* width, uint32_t* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // B, G, R, A bytes are one 0xAARRGGBB word on a little-endian machine.
  static_assert(std::endian::native == std::endian::little);
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> pixels(size_t(image.width) * image.height);
  // A row stride of 0 means tightly packed rows, which is the size the vector was given.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  *width = image.width;
  *height = image.height;
  return pixels;
}
