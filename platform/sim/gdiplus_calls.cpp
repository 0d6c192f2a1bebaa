// The GDI+ calls of platform/win/gdiplus.h. Bitmaps come only from the
// simulated shell's icons; the one encoder writes PNG files with libpng.
#include <atomic>
#include <cstring>
#include <vector>

#include <png.h>

#include "platform/sim/sim_icon.h"
#include "platform/win/gdiplus.h"

class GpImage {
public:
    // Virtual because GdipDisposeImage deletes bitmaps through this base.
    virtual ~GpImage() = default;
    int width = 0;
    int height = 0;
    // Four bytes per pixel, rows without padding, as encodePng indexes them: pixel (x, y) starts
    // at (y * width + x) * 4.
    std::vector<uint8_t> rgba;
};
class GpBitmap : public GpImage {};

namespace {

// Startups not yet matched by a shutdown; bitmaps can be created only while this is above zero.
std::atomic<int> startups{0};

const CLSID kPngEncoder = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const GUID kPngFormat = {0xb96b3caf, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
const char16_t kCodecName[] = u"Built-in PNG Codec";
const char16_t kDescription[] = u"PNG";
const char16_t kExtension[] = u"*.PNG";
const char16_t kMime[] = u"image/png";

// sizeof counts the terminating zeros, so the copies stay terminated: 38 + 8 + 12 + 20 = 78 bytes
// with two-byte characters.
size_t textBytes() { return sizeof kCodecName + sizeof kDescription + sizeof kExtension + sizeof kMime; }

void writeToStream(png_structp png, png_bytep data, png_size_t length) {
    auto* stream = static_cast<IStream*>(png_get_io_ptr(png));
    ULONG written = 0;
    // png_error does not return; it jumps to the setjmp point in encodePng. A short write counts
    // as a failure too, since the PNG would be cut off.
    if (FAILED(stream->Write(data, ULONG(length), &written)) || written != length) png_error(png, "stream write failed");
}

bool encodePng(const GpImage& image, IStream* stream) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // A libpng error during the writing below comes back here with a nonzero value, so this branch
    // frees the structs both after a failed allocation and after a failed write.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, stream, writeToStream, nullptr);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(&image.rgba[size_t(y * image.width * 4)]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput*) {
    if (!token || !input || input->GdiplusVersion != 1) return InvalidParameter;
    *token = ULONG_PTR(++startups);
    return Ok;
}

void GdiplusShutdown(ULONG_PTR) { --startups; }

GpStatus GdipCreateBitmapFromHICON(HICON icon, GpBitmap** bitmap) {
    if (!bitmap || !icon) return InvalidParameter;
    *bitmap = nullptr;
    if (startups.load() <= 0) return InvalidParameter;  // GDI+ is not running in this process
    const auto* source = reinterpret_cast<const SimIcon*>(icon);
    auto* b = new GpBitmap;
    b->width = b->height = SimIcon::kSize;
    // The bitmap gets its own copy of the pixels, so it does not depend on the icon staying alive.
    b->rgba = source->rgba;
    *bitmap = b;
    return Ok;
}

GpStatus GdipDisposeImage(GpImage* image) {
    if (!image) return InvalidParameter;
    delete image;
    return Ok;
}

// The size covers the codec record and the texts packed behind it; the caller allocates that much
// and passes both numbers on to GdipGetImageEncoders.
GpStatus GdipGetImageEncodersSize(UINT* count, UINT* size) {
    if (!count || !size) return InvalidParameter;
    *count = 1;
    *size = UINT(sizeof(ImageCodecInfo) + textBytes());
    return Ok;
}

GpStatus GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* encoders) {
    if (!encoders || count != 1 || size < sizeof(ImageCodecInfo) + textBytes()) return GenericError;
    auto* texts = reinterpret_cast<char*>(encoders + 1);
    // Copies one text behind the record and moves on by its size. The returned pointers point into
    // the caller's buffer, so they last only as long as that buffer.
    auto place = [&texts](const char16_t* text, size_t bytes) {
        std::memcpy(texts, text, bytes);
        const auto* placed = reinterpret_cast<const WCHAR*>(texts);
        texts += bytes;
        return placed;
    };
    ImageCodecInfo& png = encoders[0];
    std::memset(&png, 0, sizeof png);
    png.Clsid = kPngEncoder;
    png.FormatID = kPngFormat;
    png.CodecName = place(kCodecName, sizeof kCodecName);
    png.FormatDescription = place(kDescription, sizeof kDescription);
    png.FilenameExtension = place(kExtension, sizeof kExtension);
    png.MimeType = place(kMime, sizeof kMime);
    return Ok;
}

GpStatus GdipSaveImageToStream(GpImage* image, IStream* stream, const CLSID* encoder, const EncoderParameters*) {
    if (!image || !stream || !encoder || !(*encoder == kPngEncoder)) return InvalidParameter;
    return encodePng(*image, stream) ? Ok : Win32Error;
}
