// Global memory blocks and the stream over one (platform/win/hglobal_stream.h).
#include <cstring>
#include <vector>

#include "platform/win/hglobal_stream.h"

const IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// What an HGLOBAL points to here; the block's size is the length of the vector.
struct GlobalBlock {
    std::vector<unsigned char> bytes;
};

class HGlobalStream final : public ComObject<IStream> {
public:
    HGlobalStream(GlobalBlock* b, bool owns) : block(b), ownsBlock(owns) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IStream) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Write(const void* data, ULONG bytes, ULONG* written) override {
        if (!data && bytes) return E_POINTER;
        const auto* p = static_cast<const unsigned char*>(data);
        // Writes only append; there is no position, so a block handed in with content keeps it and
        // grows behind it.
        block->bytes.insert(block->bytes.end(), p, p + bytes);
        if (written) *written = bytes;
        return S_OK;
    }
    GlobalBlock* const block;

private:
    ~HGlobalStream() override {
        if (ownsBlock) delete block;
    }
    // When false, the block outlives the stream and its HGLOBAL stays usable after the last
    // release.
    const bool ownsBlock;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL deleteOnRelease, IStream** stream) {
    if (!stream) return E_POINTER;
    // A null handle gets a new empty block, which the caller can reach through
    // GetHGlobalFromStream.
    auto* block = hGlobal ? static_cast<GlobalBlock*>(hGlobal) : new GlobalBlock;
    *stream = new HGlobalStream(block, deleteOnRelease != FALSE);
    return S_OK;
}

HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* hGlobal) {
    // The cast yields null for a null stream or another implementation of IStream, and both are
    // answered with E_INVALIDARG.
    auto* s = dynamic_cast<HGlobalStream*>(stream);
    if (!s || !hGlobal) return E_INVALIDARG;
    *hGlobal = s->block;
    return S_OK;
}

SIZE_T GlobalSize(HGLOBAL block) { return block ? static_cast<GlobalBlock*>(block)->bytes.size() : 0; }

void* GlobalLock(HGLOBAL block) {
    if (!block) return nullptr;
    auto* b = static_cast<GlobalBlock*>(block);
    // A later write may move the bytes, so the pointer holds only until then. An empty block gives
    // null.
    return b->bytes.empty() ? nullptr : b->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // FALSE with no error: the block is no longer locked
