/*
 * Turns the icon the shell shows for a file path into the Base64 text of a PNG. The path goes to
 * the shell for an icon handle, the handle becomes a GDI+ bitmap, the bitmap is saved as PNG into
 * a memory stream, and the stream's bytes are encoded. The icon, the bitmap and the stream are
 * each released by the function that obtained them, and a failure along the way ends as empty
 * text.
 */
#include "engine/routing/app_icon.h"

#include <cstring>
#include <vector>

#include "platform/win/gdiplus.h"

namespace {

bool findPngEncoder(CLSID& clsid) {
    UINT count = 0, size = 0;
    if (GdipGetImageEncodersSize(&count, &size) != Ok || count == 0 || size == 0) return false;
    // GDI+ wants one block that holds the records followed by the strings they point to, so it is
    // sized in bytes and not as count records. MimeType points into this block, and the CLSID is
    // copied out before the block goes.
    std::vector<unsigned char> block(size);
    auto* encoders = reinterpret_cast<ImageCodecInfo*>(block.data());
    if (GdipGetImageEncoders(count, size, encoders) != Ok) return false;
    for (UINT i = 0; i < count; ++i)
        if (encoders[i].MimeType && std::u16string_view(encoders[i].MimeType) == u"image/png") {
            clsid = encoders[i].Clsid;
            return true;
        }
    return false;
}

// The bitmap saved as PNG into a memory stream, in Base64; empty on any failure.
std::string pngBase64OfBitmap(GpBitmap* bitmap) {
    CLSID png{};
    if (!findPngEncoder(png)) return {};
    IStream* stream = nullptr;
    // TRUE makes the stream free its memory block on the last Release, so the block fetched below
    // is unlocked but not freed here.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)) || !stream) return {};
    std::string text;
    if (GdipSaveImageToStream(reinterpret_cast<GpImage*>(bitmap), stream, &png, nullptr) == Ok) {
        HGLOBAL block = nullptr;
        if (SUCCEEDED(GetHGlobalFromStream(stream, &block))) {
            const SIZE_T size = GlobalSize(block);
            if (const void* bytes = GlobalLock(block)) {
                if (size != 0) text = encodeBase64(static_cast<const unsigned char*>(bytes), size);
                GlobalUnlock(block);
            }
        }
    }
    stream->Release();
    return text;
}

}  // namespace

std::string encodeAppIconPng(const WideString& exePath) {
    if (exePath.empty()) return {};
    SHFILEINFOW info{};
    // With SHGFI_ICON the caller owns the returned handle, hence the DestroyIcon below.
    if (!SHGetFileInfoW(exePath.c_str(), 0, &info, sizeof info, SHGFI_ICON | SHGFI_LARGEICON) || !info.hIcon)
        return {};
    std::string text;
    GpBitmap* bitmap = nullptr;
    if (GdipCreateBitmapFromHICON(info.hIcon, &bitmap) == Ok && bitmap) {
        text = pngBase64OfBitmap(bitmap);
        GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
    }
    DestroyIcon(info.hIcon);
    return text;
}

std::string encodeBase64(const unsigned char* bytes, size_t count) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // The bytes of "Man" make 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu".
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // The missing low bits count as zero: "M" alone gives 19 and 16, so "TQ==", and "Ma" gives
    // "TWE=".
    if (count - i == 1) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (count - i == 2) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}
