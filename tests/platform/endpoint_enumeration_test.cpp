/*
 * Exercises the simulated endpoint enumerator through the same COM interfaces a client would use:
 * listing by flow and state, defaults, property stores and apartment rules. Tests change the
 * machine through its control functions and then ask the enumerator or a device again, so they
 * also show that such changes reach objects obtained earlier. Strings, collections and property
 * values handed out by these calls are owned by the caller, which is why the helpers and tests
 * free or clear them.
 */
#include <cstring>
#include <vector>

#include "platform/sim/machine_control.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/text.h"
#include "tests/platform/sim_fixture.h"

namespace endpoint_enumeration_test {

namespace {

std::string idOf(IMMDevice* d) {
    LPWSTR id = nullptr;
    // A non-fatal check is needed because a fatal one cannot be used in a function that returns a
    // value. The loop below therefore tolerates a null id and yields an empty string.
    EXPECT_EQ(d->GetId(&id), S_OK);
    std::string out;
    // Narrowing each character by a cast keeps the text intact only for ASCII ids such as the ones
    // compared here.
    for (LPWSTR p = id; p && *p; ++p) out.push_back(static_cast<char>(*p));
    CoTaskMemFree(id);
    return out;
}

// Keeps the collection's order, so tests that compare whole lists also fix the order in which
// endpoints are reported.
std::vector<std::string> listIds(IMMDeviceEnumerator* e, EDataFlow flow, DWORD mask) {
    Ref<IMMDeviceCollection> c;
    EXPECT_EQ(e->EnumAudioEndpoints(flow, mask, c.put()), S_OK);
    UINT n = 0;
    c->GetCount(&n);
    std::vector<std::string> ids;
    for (UINT i = 0; i < n; ++i) {
        Ref<IMMDevice> d;
        EXPECT_EQ(c->Item(i, d.put()), S_OK);
        ids.push_back(idOf(d.get()));
    }
    return ids;
}

class EndpointEnumeration : public SimFixture {};

TEST_F(EndpointEnumeration, DefaultMachineListsEndpointsByFlowStateAndRole) {
    // The hardware endpoints alone: the virtual driver's twelve have their own tests.
    removeDriver();
    EXPECT_EQ(listIds(enumerator.get(), eCapture, DEVICE_STATE_ACTIVE), (std::vector<std::string>{kUsbMic, kHeadsetMic}));
    EXPECT_EQ(listIds(enumerator.get(), eRender, DEVICE_STATE_ACTIVE), (std::vector<std::string>{kSpeakers, kHeadphones}));
    EXPECT_EQ(listIds(enumerator.get(), eAll, DEVICE_STATE_ACTIVE).size(), 4u);
    // The values 0 to 2 are the console, multimedia and communications roles; all three must give
    // the same default.
    for (int role = 0; role < 3; ++role) {
        Ref<IMMDevice> d;
        ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, static_cast<ERole>(role), d.put()), S_OK);
        EXPECT_EQ(idOf(d.get()), kSpeakers);
    }

    ASSERT_EQ(setEndpointState(kUsbMic, DEVICE_STATE_DISABLED), "");
    // The same enumerator is asked again after the change: each listing has to reflect the current
    // state, not the one at its creation.
    EXPECT_EQ(listIds(enumerator.get(), eCapture, DEVICE_STATE_ACTIVE), (std::vector<std::string>{kHeadsetMic}));
    EXPECT_EQ(listIds(enumerator.get(), eCapture, DEVICE_STATE_DISABLED), (std::vector<std::string>{kUsbMic}));
    // The configured default is disabled: another active endpoint stands in.
    Ref<IMMDevice> d;
    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, d.put()), S_OK);
    EXPECT_EQ(idOf(d.get()), kHeadsetMic);
    // GetDevice finds endpoints in every state; GetState tells which.
    device(kUsbMic, d);
    DWORD state = 0;
    EXPECT_EQ(d->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_DISABLED);

    Ref<IMMDevice> none;
    EXPECT_EQ(enumerator->GetDevice(u"{0.0.1.00000000}.{nope}", none.put()), E_NOT_FOUND);
    // Asking for both flows is valid when listing but not here, since a default belongs to one
    // direction.
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eConsole, none.put()), E_INVALIDARG);
    // Both render endpoints have to go. With one left, it would stand in as the default, as the
    // headset microphone did above.
    ASSERT_EQ(removeEndpoint(kSpeakers), "");
    ASSERT_EQ(removeEndpoint(kHeadphones), "");
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, none.put()), E_NOT_FOUND);
}

TEST_F(EndpointEnumeration, PropertyStoreHoldsTheKeysWithTheirTypes) {
    Ref<IMMDevice> mic;
    device(kHeadsetMic, mic);
    Ref<IMMEndpoint> ep;
    ASSERT_EQ(mic->QueryInterface(IID_IMMEndpoint, ep.putVoid()), S_OK);
    // Starts as the opposite of the expected flow, so a call that succeeds without writing its
    // result is caught.
    EDataFlow flow = eRender;
    EXPECT_EQ(ep->GetDataFlow(&flow), S_OK);
    EXPECT_EQ(flow, eCapture);

    Ref<IPropertyStore> store;
    ASSERT_EQ(mic->OpenPropertyStore(STGM_READ, store.put()), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &v), S_OK);
    ASSERT_EQ(v.vt, VT_LPWSTR);
    EXPECT_EQ(WideString(v.pwszVal), u"Headset Microphone (USB Headset)");
    // Frees the string before the variant is reused; the next call would otherwise overwrite the
    // only pointer to it. The integer read after this owns no memory and needs no clearing.
    PropVariantClear(&v);
    ASSERT_EQ(store->GetValue(PKEY_AudioEndpoint_FormFactor, &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, static_cast<ULONG>(Headset));
    ASSERT_EQ(store->GetValue(PKEY_Device_EnumeratorName, &v), S_OK);
    EXPECT_EQ(WideString(v.pwszVal), u"USB");
    PropVariantClear(&v);
    // The headset's device format is a plain 18-byte WAVEFORMATEX: 44.1 kHz 16-bit mono.
    ASSERT_EQ(store->GetValue(PKEY_AudioEngine_DeviceFormat, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BLOB);
    // The size must be settled before the copy, which reads exactly 18 bytes from the blob.
    ASSERT_EQ(v.blob.cbSize, 18u);
    WAVEFORMATEX wf;
    std::memcpy(&wf, v.blob.pBlobData, 18);
    EXPECT_EQ(wf.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(wf.nChannels, 1);
    EXPECT_EQ(wf.nSamplesPerSec, 44100u);
    EXPECT_EQ(wf.wBitsPerSample, 16);
    PropVariantClear(&v);
    ASSERT_EQ(store->GetValue(PKEY_Device_ContainerId, &v), S_OK);
    ASSERT_EQ(v.vt, VT_CLSID);
    WCHAR text[39];
    // The text takes 32 digits, 4 hyphens and 2 braces, 38 characters; the buffer and the returned
    // count both include the terminator, hence 39.
    EXPECT_EQ(StringFromGUID2(*v.puuid, text, 39), 39);
    EXPECT_EQ(WideString(text), u"{9E4D7B20-1A6C-4F85-B3D9-2E7F0C5A8B16}");
    PropVariantClear(&v);

    // The USB mic's device format is extensible: 40 bytes with the PCM sub-format.
    Ref<IMMDevice> usb;
    device(kUsbMic, usb);
    ASSERT_EQ(usb->OpenPropertyStore(STGM_READ, store.put()), S_OK);
    ASSERT_EQ(store->GetValue(PKEY_AudioEngine_DeviceFormat, &v), S_OK);
    // The 18-byte base is followed by 2 bytes of sample information, a 4-byte channel mask and a
    // 16-byte sub-format, 40 in all.
    ASSERT_EQ(v.blob.cbSize, 40u);
    WAVEFORMATEXTENSIBLE wx;
    std::memcpy(&wx, v.blob.pBlobData, 40);
    EXPECT_EQ(wx.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_TRUE(wx.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
    PropVariantClear(&v);
}

TEST_F(EndpointEnumeration, PropertiesCanBeAbsentOrOfAnotherType) {
    ASSERT_EQ(editEndpoint(kSpeakers,
                           [](EndpointSpec& e) {
                               // A null entry makes the property absent, while the others replace
                               // it with a value of the stated type. The blob's 12 hex digits are
                               // 6 bytes, fewer than the 18 of the smallest format checked above.
                               e.properties = {{"friendlyName", nullptr},
                                               {"formFactor", {{"type", "lpwstr"}, {"value", "speakers"}}},
                                               {"deviceFormat", {{"type", "blob"}, {"hex", "0300020080bb"}}},
                                               {"containerId", {{"type", "clsid"}, {"value", "{00000000-0000-0000-0000-000000000000}"}}}};
                           }),
              "");
    Ref<IMMDevice> spk;
    device(kSpeakers, spk);
    Ref<IPropertyStore> store;
    ASSERT_EQ(spk->OpenPropertyStore(STGM_READ, store.put()), S_OK);
    struct Case {
        const PROPERTYKEY* key;
        VARTYPE vt;
    } cases[] = {{&PKEY_Device_FriendlyName, VT_EMPTY},
                 {&PKEY_AudioEndpoint_FormFactor, VT_LPWSTR},
                 {&PKEY_AudioEngine_DeviceFormat, VT_BLOB},
                 {&PKEY_Device_ContainerId, VT_CLSID}};
    for (const auto& c : cases) {
        PROPVARIANT v;
        PropVariantInit(&v);
        // An absent property is no error: the call succeeds and the type is VT_EMPTY, so a reader
        // has to look at vt and not only at the result.
        EXPECT_EQ(store->GetValue(*c.key, &v), S_OK);
        EXPECT_EQ(v.vt, c.vt);
        if (v.vt == VT_BLOB) {
            EXPECT_EQ(v.blob.cbSize, 6u);
        }
        PropVariantClear(&v);
    }

    // The failure names one call and one endpoint. It takes effect on a device object obtained
    // before the injection, while the headphones' store still opens.
    FailureSpec f;
    f.call = "OpenPropertyStore";
    f.endpoint = kSpeakers;
    f.hr = E_ACCESSDENIED;
    ASSERT_EQ(injectFailure(f), "");
    EXPECT_EQ(spk->OpenPropertyStore(STGM_READ, store.put()), E_ACCESSDENIED);
    Ref<IMMDevice> other;
    device(kHeadphones, other);
    EXPECT_EQ(other->OpenPropertyStore(STGM_READ, store.put()), S_OK);
}

TEST_F(EndpointEnumeration, ApartmentsFollowTheirRules) {
    // The fixture's thread is multithreaded; asking again for the same model nests.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
}

}  // namespace

}  // namespace endpoint_enumeration_test
