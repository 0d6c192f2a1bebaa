#pragma once
// A LADSPA plugin from Debian's packages, run as the reference an effect node
// is measured against: loaded with dlopen, every control at its declared
// default unless a benchmark sets it, fed planar or interleaved stereo blocks. Plugins
// with one audio input run as two instances, so every reference does the
// same stereo job as the node. Benchmark-only: the product never loads LADSPA.
#include <dlfcn.h>
#include <ladspa.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class LadspaReference {
public:
    // Debian installs LADSPA plugins here.
    static constexpr const char* kFolder = "/usr/lib/ladspa/";

    // Null when the library, the label or a usable port layout is missing.
    static std::unique_ptr<LadspaReference> open(const std::string& library, std::string_view label,
                                                 unsigned long rate, int maxFrames) {
        void* handle = dlopen((kFolder + library).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return nullptr;
        auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(handle, "ladspa_descriptor"));
        const LADSPA_Descriptor* found = nullptr;
        for (unsigned long i = 0; entry && !found; ++i) {
            const LADSPA_Descriptor* d = entry(i);
            if (!d) break;
            if (label == d->Label) found = d;
        }
        if (!found) {
            dlclose(handle);
            return nullptr;
        }
        std::unique_ptr<LadspaReference> ref(new LadspaReference(handle, found, maxFrames));
        if (!ref->instantiate(rate)) return nullptr;
        return ref;
    }

    ~LadspaReference() {
        for (LADSPA_Handle h : instances) {
            if (descriptor->deactivate) descriptor->deactivate(h);
            descriptor->cleanup(h);
        }
        dlclose(library);
    }
    LadspaReference(const LadspaReference&) = delete;
    LadspaReference& operator=(const LadspaReference&) = delete;

    // Sets every input control whose name starts with `prefix`; false when none does.
    bool setControl(std::string_view prefix, float value) {
        bool any = false;
        for (unsigned long p = 0; p < descriptor->PortCount; ++p) {
            const LADSPA_PortDescriptor kind = descriptor->PortDescriptors[p];
            if (!LADSPA_IS_PORT_CONTROL(kind) || !LADSPA_IS_PORT_INPUT(kind)) continue;
            if (std::string_view(descriptor->PortNames[p]).substr(0, prefix.size()) != prefix) continue;
            controls[p] = value;
            any = true;
        }
        return any;
    }

    // Runs one planar stereo block from `in` to `out`, the ports pointed
    // straight at the caller's buffers (frames <= maxFrames).
    void runPlanar(const float* const in[2], float* const out[2], int frames) {
        for (size_t n = 0; n < instances.size(); ++n) {
            for (size_t k = 0; k < audioIn.size(); ++k)
                descriptor->connect_port(instances[n], audioIn[k], const_cast<float*>(in[std::min<size_t>(n + k, 1)]));
            for (size_t k = 0; k < audioOut.size() && n + k < 2; ++k)
                descriptor->connect_port(instances[n], audioOut[k], out[n + k]);
            descriptor->run(instances[n], static_cast<unsigned long>(frames));
        }
    }

    // Runs instance n of a mono plugin alone on one planar channel (in may
    // be out): a per-channel stage where each side needs its own setting.
    void runInstance(size_t n, const float* in, float* out, int frames) {
        descriptor->connect_port(instances[n], audioIn[0], const_cast<float*>(in));
        descriptor->connect_port(instances[n], audioOut[0], out);
        descriptor->run(instances[n], static_cast<unsigned long>(frames));
    }

    // Runs one interleaved stereo block in place through the reference's own
    // buffers (frames <= maxFrames); the copies are part of what it costs.
    void process(float* interleaved, int frames) {
        connectOwnBuffers();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i) inputs[size_t(c)][size_t(i)] = interleaved[2 * i + c];
        for (LADSPA_Handle h : instances) descriptor->run(h, static_cast<unsigned long>(frames));
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i) interleaved[2 * i + c] = outputs[size_t(c)][size_t(i)];
    }

private:
    LadspaReference(void* handle, const LADSPA_Descriptor* d, int maxFrames)
        : library(handle), descriptor(d), controls(d->PortCount, 0.0f) {
        for (auto& buffer : inputs) buffer.assign(size_t(maxFrames), 0.0f);
        for (auto& buffer : outputs) buffer.assign(size_t(maxFrames), 0.0f);
    }

    bool instantiate(unsigned long rate) {
        for (unsigned long p = 0; p < descriptor->PortCount; ++p) {
            const LADSPA_PortDescriptor kind = descriptor->PortDescriptors[p];
            if (LADSPA_IS_PORT_AUDIO(kind)) (LADSPA_IS_PORT_INPUT(kind) ? audioIn : audioOut).push_back(p);
            if (LADSPA_IS_PORT_CONTROL(kind)) controls[p] = defaultValue(p, float(rate));
        }
        // One instance per channel for mono plugins; the first two ports of a
        // stereo one (a sidechain input, if any, hears the main signal).
        const size_t perInstance = audioIn.empty() || audioOut.empty() ? 0 : std::min(audioIn.size(), audioOut.size());
        if (perInstance == 0) return false;
        const int count = perInstance >= 2 ? 1 : 2;
        for (int n = 0; n < count; ++n) {
            LADSPA_Handle h = descriptor->instantiate(descriptor, rate);
            if (!h) return false;
            instances.push_back(h);
            for (unsigned long p = 0; p < descriptor->PortCount; ++p)
                if (LADSPA_IS_PORT_CONTROL(descriptor->PortDescriptors[p]))
                    descriptor->connect_port(h, p, &controls[p]);
            // Outputs past the stereo pair (meters, a sidechain out) write to a scratch channel.
            for (size_t k = 0; k < audioOut.size(); ++k)
                if (size_t(n) + k >= 2) descriptor->connect_port(h, audioOut[k], scratch(size_t(inputs[0].size())));
        }
        connectOwnBuffers();
        for (LADSPA_Handle h : instances)
            if (descriptor->activate) descriptor->activate(h);
        return true;
    }

    void connectOwnBuffers() {
        for (size_t n = 0; n < instances.size(); ++n) {
            for (size_t k = 0; k < audioIn.size(); ++k)
                descriptor->connect_port(instances[n], audioIn[k], inputs[std::min<size_t>(n + k, 1)].data());
            for (size_t k = 0; k < audioOut.size() && n + k < 2; ++k)
                descriptor->connect_port(instances[n], audioOut[k], outputs[n + k].data());
        }
    }

    float* scratch(size_t frames) {
        spare.emplace_back(frames, 0.0f);
        return spare.back().data();
    }

    // The default the port's hints declare (LADSPA's rules), 0 without one.
    float defaultValue(unsigned long port, float rate) const {
        const LADSPA_PortRangeHint& hint = descriptor->PortRangeHints[port];
        const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
        float lo = hint.LowerBound, hi = hint.UpperBound;
        if (LADSPA_IS_HINT_SAMPLE_RATE(h)) {
            lo *= rate;
            hi *= rate;
        }
        const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(h) && lo > 0.0f && hi > 0.0f;
        auto between = [&](float t) {
            return logarithmic ? std::exp(std::log(lo) * (1.0f - t) + std::log(hi) * t) : lo * (1.0f - t) + hi * t;
        };
        switch (h & LADSPA_HINT_DEFAULT_MASK) {
            case LADSPA_HINT_DEFAULT_MINIMUM: return lo;
            case LADSPA_HINT_DEFAULT_LOW: return between(0.25f);
            case LADSPA_HINT_DEFAULT_MIDDLE: return between(0.5f);
            case LADSPA_HINT_DEFAULT_HIGH: return between(0.75f);
            case LADSPA_HINT_DEFAULT_MAXIMUM: return hi;
            case LADSPA_HINT_DEFAULT_0: return 0.0f;
            case LADSPA_HINT_DEFAULT_1: return 1.0f;
            case LADSPA_HINT_DEFAULT_100: return 100.0f;
            case LADSPA_HINT_DEFAULT_440: return 440.0f;
            default: return LADSPA_IS_HINT_BOUNDED_BELOW(h) ? lo : 0.0f;
        }
    }

    void* library;
    const LADSPA_Descriptor* descriptor;
    std::vector<LADSPA_Data> controls;  // one value per port; audio ports' entries unused
    std::vector<LADSPA_Handle> instances;
    std::vector<unsigned long> audioIn, audioOut;  // audio port numbers
    std::vector<float> inputs[2], outputs[2];
    std::vector<std::vector<float>> spare;
};
