// The Windows Runtime calls on the simulated machine: strings, the thread's
// apartment (the same per-thread state as COM's) and the one activatable
// class there is, the per-app audio policy.
#include <cstring>
#include <optional>
#include <string>

#include "platform/sim/audio_policy_state.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_refusal.h"
#include "platform/win/audio_policy_factory.h"

const IID IID_IAudioPolicyConfigFactoryNew = {0xAB3D4648, 0xE242, 0x459F, {0xB0, 0x2F, 0x54, 0x1C, 0x70, 0x30, 0x63, 0x24}};
const IID IID_IAudioPolicyConfigFactoryOld = {0x2A59116D, 0x6C4F, 0x45E0, {0xA7, 0x4F, 0x70, 0x7E, 0x3F, 0xEF, 0x92, 0x58}};

namespace simpolicy {
bool classAvailable();
bool newInterface();
std::optional<HRESULT> refusal();
void persist(DWORD pid, UINT32 role, const std::string& policyId);
}  // namespace simpolicy

// A null handle stands for the empty string, as WindowsCreateString returns it for length 0, so
// code that takes a handle has to check for null before it reads text.
struct HSTRING__ {
    std::u16string text;
};

namespace {

const IID kIInspectable = {0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
constexpr UINT32 kRoles = 3;

std::string utf8Of(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400
        // + 0x200 = 0x1F600, written below as F0 9F 98 80.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) out += char(c);
        else if (c < 0x800) out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        else if (c < 0x10000) out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        else
            out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
                    char(0x80 | (c & 0x3F))};
    }
    return out;
}

std::u16string wideOf(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) out += char16_t(c);  // policy ids are ASCII
    return out;
}

// Answers for one interface version only: iid is the one it was activated with, and a query for
// the other fails even though the same class would serve both. Of its methods, only the two for
// persisted endpoints touch the machine's state.
class SimAudioPolicyFactory final : public ComObject<IAudioPolicyConfigFactory> {
public:
    explicit SimAudioPolicyFactory(const IID& asked) : iid(asked) {}
    HRESULT QueryInterface(REFIID asked, void** out) override {
        if (!out) return E_POINTER;
        if (asked == IID_IUnknown || asked == kIInspectable || asked == iid) {
            *out = static_cast<IAudioPolicyConfigFactory*>(this);
            // The caller receives a reference of its own and has to release it.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetIids(ULONG* count, IID** iids) override {
        if (count) *count = 0;
        if (iids) *iids = nullptr;
        return S_OK;
    }
    HRESULT GetRuntimeClassName(HSTRING* name) override {
        return WindowsCreateString(kAudioPolicyConfigClass, UINT32(std::char_traits<char16_t>::length(kAudioPolicyConfigClass)), name);
    }
    HRESULT GetTrustLevel(TrustLevel* level) override {
        if (level) *level = BaseTrust;
        return S_OK;
    }
    // These fill the slots the interface declares ahead of the endpoint methods. Callers find
    // methods by slot, so the declarations cannot be dropped although calls to them just fail.
    HRESULT Unused01() override { return E_NOTIMPL; }
    HRESULT Unused02() override { return E_NOTIMPL; }
    HRESULT Unused03() override { return E_NOTIMPL; }
    HRESULT Unused04() override { return E_NOTIMPL; }
    HRESULT Unused05() override { return E_NOTIMPL; }
    HRESULT Unused06() override { return E_NOTIMPL; }
    HRESULT Unused07() override { return E_NOTIMPL; }
    HRESULT Unused08() override { return E_NOTIMPL; }
    HRESULT Unused09() override { return E_NOTIMPL; }
    HRESULT Unused10() override { return E_NOTIMPL; }
    HRESULT Unused11() override { return E_NOTIMPL; }
    HRESULT Unused12() override { return E_NOTIMPL; }
    HRESULT Unused13() override { return E_NOTIMPL; }
    HRESULT Unused14() override { return E_NOTIMPL; }
    HRESULT Unused15() override { return E_NOTIMPL; }
    HRESULT Unused16() override { return E_NOTIMPL; }
    HRESULT Unused17() override { return E_NOTIMPL; }
    HRESULT Unused18() override { return E_NOTIMPL; }
    HRESULT Unused19() override { return E_NOTIMPL; }

    // Windows answers E_INVALIDARG for a process that is not running.
    HRESULT SetPersistedDefaultAudioEndpoint(UINT32 pid, UINT32 flow, UINT32 role, HSTRING endpoint) override {
        // The order of the checks decides the answer: bad arguments come first, then the machine's
        // configured refusal, then the test for a running process. So a refusal is returned even
        // for a process that does not exist.
        if (flow != 0 || role >= kRoles) return E_INVALIDARG;
        if (const auto refused = simpolicy::refusal()) return *refused;
        std::string image;
        // The image itself is not used; the call only shows whether the process exists.
        if (!simProcessImage(pid, image)) return E_INVALIDARG;
        try {
            // A null handle persists an empty id, which the getter below reports just like a role
            // without an entry.
            simpolicy::persist(pid, role, endpoint ? utf8Of(endpoint->text) : std::string());
        } catch (const SimRefusal& refused) {
            // The machine's file or its lock cannot be used: nothing was persisted.
            reportSimRefusal(refused.what());
            return E_ACCESSDENIED;
        }
        return S_OK;
    }
    // Unlike the setter, this asks neither for a refusal nor whether the process runs. A role with
    // nothing persisted is a success with a null handle. A returned string belongs to the caller,
    // who frees it with WindowsDeleteString.
    HRESULT GetPersistedDefaultAudioEndpoint(UINT32 pid, UINT32 flow, UINT32 role, HSTRING* endpoint) override {
        if (!endpoint) return E_POINTER;
        *endpoint = nullptr;
        if (flow != 0 || role >= kRoles) return E_INVALIDARG;
        const auto roles = persistedEndpointsOf(pid);
        const auto it = roles.find(int(role));
        if (it == roles.end() || it->second.empty()) return S_OK;
        *endpoint = new HSTRING__{wideOf(it->second)};
        return S_OK;
    }

private:
    IID iid;
};

}  // namespace

HRESULT RoInitialize(RO_INIT_TYPE type) {
    // Every type other than RO_INIT_MULTITHREADED gives an apartment-threaded thread.
    return CoInitializeEx(nullptr, type == RO_INIT_MULTITHREADED ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
}

void RoUninitialize() { CoUninitialize(); }

// Copies length UTF-16 units, so text needs no terminator and may be freed afterwards.
HRESULT WindowsCreateString(LPCWSTR text, UINT32 length, HSTRING* string) {
    if (!string) return E_INVALIDARG;
    *string = nullptr;
    // Tested before text, so a null text with length 0 is a valid way to ask for the empty string.
    if (length == 0) return S_OK;
    if (!text) return E_POINTER;
    *string = new HSTRING__{std::u16string(text, length)};
    return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
    // Deleting null does nothing, so the empty string's handle can be passed as well.
    delete string;
    return S_OK;
}

// The pointer belongs to the string and is valid until WindowsDeleteString. For a null handle it
// is an empty literal, so the result is never null.
LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
    if (length) *length = string ? UINT32(string->text.size()) : 0;
    return string ? string->text.c_str() : u"";
}

HRESULT RoGetActivationFactory(HSTRING classId, REFIID iid, void** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    if (!classId || classId->text != kAudioPolicyConfigClass) return REGDB_E_CLASSNOTREG;
    return activateSimAudioPolicy(iid, factory);
}

// Writes to out only on success and does not check it for null. RoGetActivationFactory has done
// both the check and the clearing before it calls; another caller has to see to them itself.
HRESULT activateSimAudioPolicy(REFIID iid, void** out) {
    if (!simpolicy::classAvailable()) return REGDB_E_CLASSNOTREG;
    // Just one of the two versions is offered at a time. Asking for the other gives E_NOINTERFACE,
    // so a caller that knows both can try them in turn.
    const IID& offered = simpolicy::newInterface() ? IID_IAudioPolicyConfigFactoryNew : IID_IAudioPolicyConfigFactoryOld;
    if (!(iid == offered)) return E_NOINTERFACE;
    *out = static_cast<IAudioPolicyConfigFactory*>(new SimAudioPolicyFactory(offered));
    return S_OK;
}
