// Built-in voices 85 to 103, "chorale" to "plainsong": choirs, tuned and
// harmonised singers, weather and voices replaced outright, one voice per
// block in catalog order.
#include "engine/voices/builtin_voice_table.h"
#include "engine/voices/builtin_voices.h"

using namespace voice_nodes;

// Appends nineteen presets to the caller's catalog, each pairing an ordered list of effect nodes
// with the controls that adjust them. A control gives its label, minimum, maximum, default,
// zero-based node position and parameter, so inserting or reordering nodes means renumbering the
// controls. An eq entry takes a position too: in "rpm45" it holds 1, so "Wear" reaches the ambient
// node at 2. Each default repeats the value set in its node (28 for "Wear"), so change both
// together. buildVoiceCatalog calls this last, which keeps catalog order, and findVoice returns
// the first id match, so a repeated id would hide the later voice.
void appendBuiltinVoices85To103(VoiceCatalog& catalog) {
    // 85
    catalog.push_back(voice(
        "chorale", "Chorale", "the choir agrees with you",
        {
            node(kVocoder, {{Vocoder::kBands, 3}, {Vocoder::kTone, 7}, {Vocoder::kChord, 1}, {Vocoder::kCarrier, 130},
                            {Vocoder::kSibilance, 70}, {Vocoder::kNoise, 15}, {Vocoder::kMix, 85}}),
            node(kReverb, {{Reverb::kMix, 28}, {Reverb::kSize, 75}, {Reverb::kDamping, 35}, {Reverb::kPreDelay, 40}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 4.5}}),
        },
        {
            control("Choir", 60, 100, 85, 0, Vocoder::kMix),
            control("Words", 40, 90, 70, 0, Vocoder::kSibilance),
            control("Cathedral", 12, 45, 28, 1, Reverb::kMix),
        }));

    // 86: the delay follows tempo (Division 8 at 120 BPM), so it lists no Time.
    catalog.push_back(voice(
        "cantor", "Cantor", "pick a key, own the room",
        {
            node(kAutotune, {{Autotune::kRetune, 0}, {Autotune::kStrength, 100}, {Autotune::kCharacter, 0},
                             {Autotune::kKey, 0}, {Autotune::kScale, 6}}),
            node(kDelay, {{Delay::kSync, 1}, {Delay::kBpm, 120}, {Delay::kDivision, 8}, {Delay::kFeedback, 25},
                          {Delay::kMix, 18}, {Delay::kHighCut, 6000}}),
            node(kReverb, {{Reverb::kMix, 18}, {Reverb::kSize, 45}, {Reverb::kDamping, 40}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 3}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Key", 0, 11, 0, 0, Autotune::kKey),
            control("Scale", 0, 6, 6, 0, Autotune::kScale),
            control("Echo", 0, 35, 18, 1, Delay::kMix),
        }));

    // 87
    catalog.push_back(voice(
        "pipes", "Pipes", "hold the chord, hold the room",
        {
            node(kVocoder, {{Vocoder::kBands, 3}, {Vocoder::kTone, 4}, {Vocoder::kChord, 3}, {Vocoder::kCarrier, 110},
                            {Vocoder::kSibilance, 55}, {Vocoder::kMix, 100}, {Vocoder::kFreeze, 0}}),
            node(kReverb, {{Reverb::kMix, 35}, {Reverb::kSize, 90}, {Reverb::kDamping, 25}, {Reverb::kPreDelay, 60}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 10}, {Comp::kRelease, 130},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Sustain", 0, 1, 0, 0, Vocoder::kFreeze),
            control("Stops", 30, 80, 55, 0, Vocoder::kSibilance),
            control("Nave", 15, 50, 35, 1, Reverb::kMix),
        }));

    // 88
    catalog.push_back(voice(
        "basso", "Basso", "the floor is a soundboard",
        {
            node(kSubHarmonic, {{Sub::kLevel, 60}, {Sub::kOctave2, 40}, {Sub::kTone, 120}}),
            node(kAutotune, {{Autotune::kRetune, 40}, {Autotune::kStrength, 80}, {Autotune::kCharacter, 0}}),
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 3}, {Comp::kAttack, 10}, {Comp::kRelease, 130},
                               {Comp::kMakeupGain, 2}}),
            node(kGainUtility, {{Gain::kGain, -2}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Octave", 30, 90, 60, 0, Sub::kLevel),
            control("Profondo", 10, 70, 40, 0, Sub::kOctave2),
            control("Glide", 10, 120, 40, 1, Autotune::kRetune),
        }));

    // 89
    catalog.push_back(voice(
        "talkbox", "Talkbox", "the tube is in your mouth",
        {
            node(kVowelFilter, {{Vowel::kMode, 1}, {Vowel::kVowel, 0}, {Vowel::kSize, 0}, {Vowel::kResonance, 75},
                                {Vowel::kDepth, 90}, {Vowel::kDrive, 45}, {Vowel::kMix, 100}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 3}, {Comp::kAttack, 5}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 3}}),
            node(kChorus, {{Chorus::kRate, 0.4}, {Chorus::kDepth, 25}, {Chorus::kMix, 20}, {Chorus::kWidth, 80}}),
        },
        {
            control("Funk", 45, 95, 75, 0, Vowel::kResonance),
            control("Wah", 20, 80, 45, 0, Vowel::kDrive),
            control("Double", 0, 45, 20, 2, Chorus::kMix),
        }));

    // 90
    catalog.push_back(voice(
        "rpm45", "45 RPM", "b-side of a slow dance",
        {
            node(kBitcrush, {{Bitcrush::kBits, 11}, {Bitcrush::kRate, 22050}, {Bitcrush::kMix, 45}}),
            eq({lowShelf(100, -3, 0.7), bell(1200, 2.5, 0.8), highShelf(8000, -4.5, 0.7)}),
            node(kAmbient, {{Ambient::kTypeParam, 6}, {Ambient::kLevel, 28}, {Ambient::kTone, 28},
                            {Ambient::kMotion, 45}, {Ambient::kRate, 0.2}, {Ambient::kHighCut, 9000}}),
            node(kAutotune, {{Autotune::kRetune, 90}, {Autotune::kStrength, 60}, {Autotune::kCharacter, 0}}),
            node(kVibrato, {{Vibrato::kRate, 0.75}, {Vibrato::kDepth, 6}, {Vibrato::kShape, 0}, {Vibrato::kMix, 100}}),
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 3}, {Comp::kAttack, 8}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Wear", 10, 50, 28, 2, Ambient::kLevel),
            control("Croon", 30, 90, 60, 3, Autotune::kStrength),
            control("Vintage", 10, 70, 45, 0, Bitcrush::kMix),
        }));

    // 91
    catalog.push_back(voice(
        "sirensong", "Sirensong", "the rocks are optional",
        {
            node(kAutotune, {{Autotune::kRetune, 25}, {Autotune::kStrength, 90}, {Autotune::kScale, 5},
                             {Autotune::kCharacter, 0}}),
            node(kChorus, {{Chorus::kRate, 0.3}, {Chorus::kDepth, 40}, {Chorus::kMix, 40}, {Chorus::kWidth, 95}}),
            node(kReverb, {{Reverb::kMix, 35}, {Reverb::kSize, 80}, {Reverb::kDamping, 10}, {Reverb::kHighCut, 16000}}),
            node(kBreathAir, {{BreathAir::kAmount, 30}, {BreathAir::kAir, 70}, {BreathAir::kBody, 30}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Song", 50, 100, 90, 0, Autotune::kStrength),
            control("Aura", 15, 65, 40, 1, Chorus::kMix),
            control("Call", 15, 50, 35, 2, Reverb::kMix),
        }));

    // 92
    catalog.push_back(voice(
        "chordbot", "Chordbot", "harmony is mandatory",
        {
            node(kVocoder, {{Vocoder::kBands, 2}, {Vocoder::kTone, 1}, {Vocoder::kChord, 1}, {Vocoder::kCarrier, 120},
                            {Vocoder::kSibilance, 60}, {Vocoder::kNoise, 20}, {Vocoder::kStereo, 60},
                            {Vocoder::kMix, 100}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 3}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Sing", 30, 85, 60, 0, Vocoder::kSibilance),
            control("Circuits", 5, 50, 20, 0, Vocoder::kNoise),
            control("Wide", 20, 90, 60, 0, Vocoder::kStereo),
        }));

    // 93
    catalog.push_back(voice(
        "maelstrom", "Maelstrom", "the weather has opinions",
        {
            node(kAmbient, {{Ambient::kTypeParam, 2}, {Ambient::kLevel, 26}, {Ambient::kCharacter, 80},
                            {Ambient::kMotion, 85}, {Ambient::kRate, 0.5}, {Ambient::kHighCut, 8000}}),
            node(kSampleBed, {{SampleBed::kSound, 3}, {SampleBed::kLevel, 38}, {SampleBed::kTone, 45},
                              {SampleBed::kEvents, 50}}),
            node(kVibrato, {{Vibrato::kRate, 1.2}, {Vibrato::kDepth, 22}, {Vibrato::kShape, 60}, {Vibrato::kMix, 100}}),
            node(kSaturator, {{Sat::kCurveType, 1}, {Sat::kDrive, 10}, {Sat::kOutput, -4}, {Sat::kMix, 40}}),
            node(kReverb, {{Reverb::kMix, 30}, {Reverb::kSize, 80}, {Reverb::kDamping, 40}}),
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 3}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Storm", 12, 50, 26, 0, Ambient::kLevel),
            control("Thunder", 12, 55, 38, 1, SampleBed::kLevel),
            control("Strikes", 15, 90, 50, 1, SampleBed::kEvents),
            control("Tossed", 8, 40, 22, 2, Vibrato::kDepth),
        }));

    // 94
    catalog.push_back(voice(
        "ember", "Ember", "warm until it isn't",
        {
            node(kFormantShifter, {{Formant::kFormant, 2}, {Formant::kMix, 100}}),
            node(kSaturator, {{Sat::kCurveType, 1}, {Sat::kDrive, 12}, {Sat::kOutput, -5}, {Sat::kMix, 50}}),
            node(kSubHarmonic, {{Sub::kLevel, 25}, {Sub::kGrowl, 45}, {Sub::kTone, 90}}),
            node(kSampleBed, {{SampleBed::kSound, 2}, {SampleBed::kLevel, 32}, {SampleBed::kTone, 40}}),
            eq({bell(400, 2, 0.8)}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Body", -8, 6, 2, 0, Formant::kFormant),
            control("Blaze", 20, 85, 50, 1, Sat::kMix),
            control("Embers", 10, 55, 32, 3, SampleBed::kLevel),
        }));

    // 95
    catalog.push_back(voice(
        "undertow", "Undertow", "the deep noticed you",
        {
            node(kLowPass, {{Filter::kCutoff, 500}, {Filter::kQ, 0.9}}),
            node(kSubHarmonic, {{Sub::kLevel, 55}, {Sub::kOctave2, 50}, {Sub::kTone, 50}}),
            node(kAmbient, {{Ambient::kTypeParam, 0}, {Ambient::kLevel, 24}, {Ambient::kCharacter, 80},
                            {Ambient::kMotion, 40}, {Ambient::kRate, 0.06}, {Ambient::kHighCut, 1500}}),
            node(kReverb, {{Reverb::kMix, 30}, {Reverb::kSize, 75}, {Reverb::kDamping, 90}, {Reverb::kHighCut, 2500}}),
            node(kVibrato, {{Vibrato::kRate, 0.6}, {Vibrato::kDepth, 30}, {Vibrato::kShape, 20}, {Vibrato::kMix, 100}}),
            node(kCompressor, {{Comp::kThreshold, -24}, {Comp::kRatio, 3}, {Comp::kAttack, 12}, {Comp::kRelease, 150},
                               {Comp::kMakeupGain, 5}}),
            node(kGainUtility, {{Gain::kGain, -2.5}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Below", 25, 85, 55, 1, Sub::kLevel),
            control("Mass", 10, 45, 24, 2, Ambient::kLevel),
            control("Sway", 10, 50, 30, 4, Vibrato::kDepth),
        }));

    // 96
    catalog.push_back(voice(
        "transmission", "Transmission", "next number: yours",
        {
            node(kLoFiComms, {{LoFi::kLo, 700}, {LoFi::kHi, 1900}, {LoFi::kDrive, 30}, {LoFi::kCrush, 15}, {LoFi::kNoise, 4},
                              {LoFi::kMix, 100}}),
            node(kRingModulator, {{Ring::kFrequency, 22}, {Ring::kMix, 40}, {Ring::kCarrierBleed, 60}}),
            node(kAmbient, {{Ambient::kTypeParam, 5}, {Ambient::kLevel, 16}, {Ambient::kMotion, 30},
                            {Ambient::kRate, 0.12}, {Ambient::kHighCut, 6000}}),
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 3.5}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 6.5}}),
        },
        {
            control("Cipher", 15, 65, 40, 1, Ring::kMix),
            control("Rotor", 5, 60, 22, 1, Ring::kFrequency),
            control("Hiss", 6, 30, 16, 2, Ambient::kLevel),
        }));

    // 97
    catalog.push_back(voice(
        "beeps", "Beeps", "eloquent, in beeps",
        {
            node(kVocoder, {{Vocoder::kBands, 0}, {Vocoder::kTone, 6}, {Vocoder::kChord, 3}, {Vocoder::kCarrier, 220},
                            {Vocoder::kSibilance, 0}, {Vocoder::kRelease, 35}, {Vocoder::kNoise, 0},
                            {Vocoder::kMix, 100}}),
            node(kComb, {{Comb::kFrequency, 1200}, {Comb::kResonance, 45}, {Comb::kDamping, 30}, {Comb::kMix, 25}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 5}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Melody", 120, 350, 220, 0, Vocoder::kCarrier),
            control("Chatter", 5, 120, 35, 0, Vocoder::kRelease),
            control("Ring", 5, 45, 25, 1, Comb::kMix),
        }));

    // 98
    catalog.push_back(voice(
        "censor", "Censor", "network standards apply",
        {
            node(kHighPass, {{Filter::kCutoff, 100}, {Filter::kQ, 0.707}}),
            node(kKeyedReplace, {{KeyedReplace::kThreshold, -35}, {KeyedReplace::kPitch, 1000},
                                 {KeyedReplace::kTightness, 60}, {KeyedReplace::kSpill, 0},
                                 {KeyedReplace::kLevel, 25}, {KeyedReplace::kMix, 100}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Trigger", -50, -20, -35, 1, KeyedReplace::kThreshold),
            control("Bleep", 400, 2000, 1000, 1, KeyedReplace::kPitch),
            control("Spill", 0, 40, 0, 1, KeyedReplace::kSpill),
        }));

    // 99
    catalog.push_back(voice(
        "grunt", "Grunt", "eloquence is overrated",
        {
            node(kGrainSpeak, {{Grain::kThreshold, -38}, {Grain::kBank, 0}, {Grain::kDensity, 55}, {Grain::kVary, 50},
                               {Grain::kLevel, 80}, {Grain::kMix, 100}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Chatty", 20, 90, 55, 0, Grain::kDensity),
            control("Mood", 10, 90, 50, 0, Grain::kVary),
            control("Presence", 40, 100, 80, 0, Grain::kLevel),
        }));

    // 100
    catalog.push_back(voice(
        "chitter", "Chitter", "fluent in mischief",
        {
            node(kGrainSpeak, {{Grain::kThreshold, -38}, {Grain::kBank, 1}, {Grain::kDensity, 70}, {Grain::kVary, 60},
                               {Grain::kLevel, 95}, {Grain::kMix, 100}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Skitter", 30, 95, 70, 0, Grain::kDensity),
            control("Mania", 20, 95, 60, 0, Grain::kVary),
            control("Presence", 50, 100, 95, 0, Grain::kLevel),
        }));

    // 101
    catalog.push_back(voice(
        "heartthrob", "Heartthrob", "the other three agree",
        {
            node(kHarmonizer, {{Harmonizer::kInterval1, 4}, {Harmonizer::kInterval2, 7}, {Harmonizer::kLevel1, 65},
                               {Harmonizer::kLevel2, 55}, {Harmonizer::kLevel3, 0}, {Harmonizer::kSpread, 70},
                               {Harmonizer::kHumanize, 40}, {Harmonizer::kMix, 100}}),
            node(kChorus, {{Chorus::kRate, 0.3}, {Chorus::kDepth, 20}, {Chorus::kMix, 18}, {Chorus::kWidth, 80}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 2}}),
        },
        {
            control("Harmony", 30, 90, 65, 0, Harmonizer::kLevel1),
            control("Stack", 20, 80, 55, 0, Harmonizer::kLevel2),
            control("Loose", 10, 70, 40, 0, Harmonizer::kHumanize),
        }));

    // 102
    catalog.push_back(voice(
        "quartet", "Quartet", "four mustaches, one chord",
        {
            node(kHarmonizer, {{Harmonizer::kInterval1, 4}, {Harmonizer::kInterval2, -5}, {Harmonizer::kInterval3, -12},
                               {Harmonizer::kLevel1, 60}, {Harmonizer::kLevel2, 60}, {Harmonizer::kLevel3, 50},
                               {Harmonizer::kSpread, 55}, {Harmonizer::kHumanize, 55}, {Harmonizer::kMix, 100}}),
            eq({bell(300, 2, 0.8), highShelf(6000, -1.5, 0.7)}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 10}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 2.5}}),
            node(kReverb, {{Reverb::kMix, 12}, {Reverb::kSize, 30}, {Reverb::kDamping, 60}}),
        },
        {
            control("Tenor", 20, 90, 60, 0, Harmonizer::kLevel1),
            control("Baritone", 20, 90, 60, 0, Harmonizer::kLevel2),
            control("Bass", 10, 80, 50, 0, Harmonizer::kLevel3),
        }));

    // 103
    catalog.push_back(voice(
        "plainsong", "Plainsong", "eight centuries of practice",
        {
            node(kHarmonizer, {{Harmonizer::kInterval1, 7}, {Harmonizer::kInterval2, -5}, {Harmonizer::kLevel1, 55},
                               {Harmonizer::kLevel2, 45}, {Harmonizer::kLevel3, 0}, {Harmonizer::kSpread, 25},
                               {Harmonizer::kHumanize, 15}, {Harmonizer::kMix, 100}}),
            node(kReverb, {{Reverb::kMix, 34}, {Reverb::kSize, 90}, {Reverb::kDamping, 30}, {Reverb::kPreDelay, 60},
                           {Reverb::kLowCut, 150}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 10}, {Comp::kRelease, 130},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Organum", 25, 85, 55, 0, Harmonizer::kLevel1),
            control("Below", 15, 75, 45, 0, Harmonizer::kLevel2),
            control("Abbey", 15, 50, 34, 1, Reverb::kMix),
        }));
}
