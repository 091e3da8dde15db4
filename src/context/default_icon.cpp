/*
 * Decodes a PNG image linked into the program into an RGBA picture with libpng's simplified API,
 * and gives none when either its header or its pixels cannot be read.
 */
#include "context/default_icon.hpp"

#include <cstring>
#include <png.h>

extern "C" const unsigned char merrowtalk_default_icon_png[];
extern "C" const unsigned char merrowtalk_default_icon_png_end[];

namespace merrowtalk::context {

std::optional<RgbaImage> load_default_window_icon() {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    auto size =
        static_cast<std::size_t>(merrowtalk_default_icon_png_end - merrowtalk_default_icon_png);
    if (!png_image_begin_read_from_memory(&image, merrowtalk_default_icon_png, size)) {
        return std::nullopt;
    }
    // Set after the header is read, which stores the file's own format here, and before
    // PNG_IMAGE_SIZE, which works out the buffer's size from it.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

} // namespace merrowtalk::context
