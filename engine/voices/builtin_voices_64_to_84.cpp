// Built-in voices 64 to 84, "seance" to "firebrand": spirits, beasts,
// broadcasts and loud rooms, one voice per block in catalog order.
#include "engine/voices/builtin_voice_table.h"
#include "engine/voices/builtin_voices.h"

using namespace voice_nodes;

// Appends twenty-one more voices to the same kind of catalog, in push order, so it must run after
// voices 1 to 63 are in for the numbering to hold. Controls find their node by zero-based
// position, as "Strain" in "engineroom" uses 5 for the compressor behind five other nodes, and
// their defaults match the values stored in those nodes. "deadzone" also passes an LFO list and a
// routing list, whose entry points by index at LFO 0, node 0 and control 0. Its base of -30
// repeats both the gate threshold and the "Dropout" default, so at that default a depth of 12
// spans -42 to -18.
void appendBuiltinVoices64To84(VoiceCatalog& catalog) {
    // 64
    catalog.push_back(voice(
        "seance", "Seance", "someone is using your mouth",
        {
            node(kWhisperizer, {{Whisper::kMix, 75}, {Whisper::kBreath, 70}, {Whisper::kSibilance, 55}}),
            node(kPhaser, {{Phaser::kRate, 0.4}, {Phaser::kDepth, 70}, {Phaser::kFeedback, 50}, {Phaser::kMix, 60}}),
            node(kDelay, {{Delay::kTime, 300}, {Delay::kFeedback, 40}, {Delay::kMix, 45}, {Delay::kHighCut, 3500}}),
            node(kReverb, {{Reverb::kMix, 30}, {Reverb::kSize, 75}, {Reverb::kDamping, 50}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 7}}),
        },
        {
            control("Possession", 25, 95, 75, 0, Whisper::kMix),
            control("Veil", 15, 85, 60, 1, Phaser::kMix),
            control("Beyond", 10, 70, 45, 2, Delay::kMix),
        }));

    // 65
    catalog.push_back(voice(
        "butcher", "Butcher", "the breathing was first",
        {
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 34}, {EnvNoise::kMode, 10}, {EnvNoise::kTone, 800},
                                  {EnvNoise::kCharacter, 80}, {EnvNoise::kAttack, 15}, {EnvNoise::kRelease, 350}}),
            node(kBreathAir, {{BreathAir::kAmount, 45}, {BreathAir::kAir, 40}, {BreathAir::kBody, 70}}),
            node(kSaturator, {{Sat::kCurveType, 0}, {Sat::kDrive, 6}, {Sat::kOutput, -3}, {Sat::kMix, 30}}),
            node(kLowPass, {{Filter::kCutoff, 4500}, {Filter::kQ, 0.8}}),
            node(kCompressor, {{Comp::kThreshold, -24}, {Comp::kRatio, 4}, {Comp::kAttack, 6}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 4}}),
        },
        {
            control("Breathing", 15, 55, 34, 0, EnvNoise::kLevel),
            control("Close", 20, 70, 45, 1, BreathAir::kAmount),
            control("Dark", 2500, 7000, 4500, 3, Filter::kCutoff),
        }));

    // 66
    catalog.push_back(voice(
        "plague", "Plague", "the sermon spreads",
        {
            node(kSaturator, {{Sat::kCurveType, 1}, {Sat::kBias, 0.48}, {Sat::kDrive, 16}, {Sat::kOutput, -6}, {Sat::kMix, 70}}),
            node(kWhisperizer, {{Whisper::kMix, 30}, {Whisper::kBreath, 60}, {Whisper::kSibilance, 65}}),
            eq({bell(2000, 4, 1.2), bell(400, -2, 0.8)}),
            node(kReverb, {{Reverb::kMix, 10}, {Reverb::kSize, 30}, {Reverb::kDamping, 80}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 3}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Rasp", 40, 100, 70, 0, Sat::kMix),
            control("Pestilence", 10, 55, 30, 1, Whisper::kMix),
            control("Pulpit", 5, 25, 10, 3, Reverb::kMix),
        }));

    // 67
    catalog.push_back(voice(
        "shortwave", "Shortwave", "a station no map admits to",
        {
            node(kLoFiComms, {{LoFi::kLo, 500}, {LoFi::kHi, 2400}, {LoFi::kDrive, 35}, {LoFi::kCrush, 20}, {LoFi::kNoise, 6},
                              {LoFi::kMix, 100}}),
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 14}, {EnvNoise::kMode, 85}, {EnvNoise::kTone, 1500},
                                  {EnvNoise::kRelease, 200}}),
            node(kPhaser, {{Phaser::kRate, 0.15}, {Phaser::kDepth, 65}, {Phaser::kFeedback, 45}, {Phaser::kMix, 40}}),
            node(kVibrato, {{Vibrato::kRate, 2.2}, {Vibrato::kDepth, 26}, {Vibrato::kShape, 90}, {Vibrato::kMix, 100}}),
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 3.5}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 5.5}}),
        },
        {
            control("Drift", 15, 65, 40, 2, Phaser::kMix),
            control("Static", 6, 30, 14, 1, EnvNoise::kLevel),
            control("Warble", 10, 50, 26, 3, Vibrato::kDepth),
        }));

    // 68
    catalog.push_back(voice(
        "goblin", "Goblin", "best prices, worst intentions",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, 3}, {Pitch::kFormant, 5}}),
            node(kVowelFilter, {{Vowel::kMode, 1}, {Vowel::kVowel, 0}, {Vowel::kSize, 4}, {Vowel::kResonance, 70},
                                {Vowel::kDepth, 80}, {Vowel::kDrive, 35}, {Vowel::kMix, 70}}),
            node(kSaturator, {{Sat::kCurveType, 2}, {Sat::kDrive, 8}, {Sat::kOutput, -4}, {Sat::kMix, 35}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 6}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Chewy", 40, 100, 70, 1, Vowel::kMix),
            control("Scheme", 2, 8, 5, 0, Pitch::kFormant),
            control("Snaggle", 40, 95, 70, 1, Vowel::kResonance),
        }));

    // 69
    catalog.push_back(voice(
        "toad", "Toad", "potions, probably safe",
        {
            node(kVowelFilter, {{Vowel::kMode, 1}, {Vowel::kVowel, 75}, {Vowel::kSize, -6}, {Vowel::kResonance, 65},
                                {Vowel::kDepth, 70}, {Vowel::kMix, 80}}),
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, -3}, {Pitch::kFormant, 1}}),
            node(kComb, {{Comb::kFrequency, 140}, {Comb::kResonance, 45}, {Comb::kDamping, 60}, {Comb::kMix, 25}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Croak", 40, 100, 80, 0, Vowel::kMix),
            control("Swamp", 5, 45, 25, 2, Comb::kMix),
            control("Gulp", 35, 90, 65, 0, Vowel::kResonance),
        }));

    // 70
    catalog.push_back(voice(
        "sphinx", "Sphinx", "answer carefully",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, 2}, {Pitch::kFormant, 3}}),
            node(kMonster, {{Monster::kSub, 0}, {Monster::kGrit, 0}, {Monster::kGrowl, 55}, {Monster::kRate, 25}}),
            node(kBreathAir, {{BreathAir::kAmount, 30}, {BreathAir::kAir, 60}, {BreathAir::kBody, 45}}),
            node(kDeEsser, {{DeEsser::kThreshold, -30}, {DeEsser::kRange, 8}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Purr", 25, 85, 55, 1, Monster::kGrowl),
            control("Silk", 10, 55, 30, 2, BreathAir::kAmount),
            control("Riddle", 1, 6, 3, 0, Pitch::kFormant),
        }));

    // 71
    catalog.push_back(voice(
        "rook", "Rook", "counsel, cawed",
        {
            node(kRingModulator, {{Ring::kFrequency, 90}, {Ring::kMix, 45}, {Ring::kCarrierBleed, 75}}),
            node(kSaturator, {{Sat::kCurveType, 2}, {Sat::kDrive, 9}, {Sat::kOutput, -4}, {Sat::kMix, 40}}),
            node(kFormantShifter, {{Formant::kFormant, 2}, {Formant::kMix, 100}}),
            node(kHighPass, {{Filter::kCutoff, 200}, {Filter::kQ, 0.707}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Croak", 20, 70, 45, 0, Ring::kMix),
            control("Feather", 0, 5, 2, 2, Formant::kFormant),
            control("Rasp", 15, 75, 40, 1, Sat::kMix),
        }));

    // 72
    catalog.push_back(voice(
        "viper", "Viper", "every s is a promise",
        {
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 22}, {EnvNoise::kMode, 10}, {EnvNoise::kTone, 5200},
                                  {EnvNoise::kCharacter, 55}, {EnvNoise::kRelease, 250}}),
            node(kWhisperizer, {{Whisper::kMix, 62}, {Whisper::kBreath, 55}, {Whisper::kSibilance, 90}}),
            node(kFormantShifter, {{Formant::kFormant, 1.5}, {Formant::kMix, 100}}),
            eq({highShelf(6500, 3, 0.7)}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 4.5}}),
        },
        {
            control("Venom", 8, 40, 22, 0, EnvNoise::kLevel),
            control("Hiss", 30, 90, 62, 1, Whisper::kMix),
            control("Coil", 0, 4, 1.5, 2, Formant::kFormant),
        }));

    // 73
    catalog.push_back(voice(
        "djinn", "Djinn", "wishes, as written",
        {
            node(kFormantShifter, {{Formant::kFormant, -3}, {Formant::kMix, 100}}),
            node(kPhaser, {{Phaser::kRate, 0.09}, {Phaser::kDepth, 65}, {Phaser::kFeedback, 60}, {Phaser::kMix, 40}}),
            node(kChorus, {{Chorus::kRate, 0.4}, {Chorus::kDepth, 50}, {Chorus::kMix, 35}, {Chorus::kWidth, 90}}),
            node(kReverb, {{Reverb::kMix, 28}, {Reverb::kSize, 65}, {Reverb::kDamping, 35}, {Reverb::kHighCut, 10000}}),
            node(kAmbient, {{Ambient::kTypeParam, 2}, {Ambient::kLevel, 20}, {Ambient::kMotion, 65},
                            {Ambient::kRate, 0.18}, {Ambient::kHighCut, 6000}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 5}}),
        },
        {
            control("Smoke", 15, 65, 40, 1, Phaser::kMix),
            control("Wish", 15, 65, 35, 2, Chorus::kMix),
            control("Lamp", 10, 45, 28, 3, Reverb::kMix),
        }));

    // 74
    catalog.push_back(voice(
        "starlet", "Starlet", "the spotlight found her first",
        {
            node(kUpwardExpander, {{Expander::kThreshold, -35}, {Expander::kRatio, 2}, {Expander::kRange, 12},
                                   {Expander::kAttack, 12}, {Expander::kRelease, 180}}),
            eq({highShelf(9000, 3.5, 0.7), bell(3000, 1.5, 0.9)}),
            node(kDeEsser, {{DeEsser::kThreshold, -30}, {DeEsser::kRange, 9}}),
            node(kChorus, {{Chorus::kRate, 0.3}, {Chorus::kDepth, 18}, {Chorus::kMix, 25}, {Chorus::kDelay, 14},
                           {Chorus::kWidth, 70}}),
            node(kReverb, {{Reverb::kMix, 8}, {Reverb::kSize, 30}, {Reverb::kDamping, 30}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2}, {Comp::kAttack, 10}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 2}}),
            node(kGainUtility, {{Gain::kGain, -4}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Spotlight", 4, 24, 12, 0, Expander::kRange),
            control("Double", 10, 50, 25, 3, Chorus::kMix),
            control("Stage", 0, 25, 8, 4, Reverb::kMix),
        }));

    // 75
    catalog.push_back(voice(
        "jester", "Jester", "a beat late, on purpose",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, 4}, {Pitch::kFormant, 3}}),
            node(kVibrato, {{Vibrato::kRate, 3.8}, {Vibrato::kDepth, 10}, {Vibrato::kShape, 10}, {Vibrato::kMix, 100}}),
            node(kDelay, {{Delay::kTime, 240}, {Delay::kFeedback, 30}, {Delay::kMix, 30}, {Delay::kHighCut, 6000},
                          {Delay::kPingPong, 1}}),
            node(kTransientShaper, {{Transient::kAttack, 55}, {Transient::kSustain, -10}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 6}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 2}}),
        },
        {
            control("Antics", 5, 25, 10, 1, Vibrato::kDepth),
            control("Punchline", 15, 50, 30, 2, Delay::kMix),
            control("Motley", 2, 7, 4, 0, Pitch::kPitch),
        }));

    // 76: a smoothed random LFO moves the gate's threshold up to 12 dB
    // either side of wherever "Dropout" sets it.
    catalog.push_back(voice(
        "deadzone", "Deadzone", "you're breaking up",
        {
            node(kGate, {{Gate::kThreshold, -30}, {Gate::kAttack, 0.5}, {Gate::kHold, 30}, {Gate::kRelease, 35},
                         {Gate::kRange, -80}, {Gate::kHysteresis, 8}}),
            node(kLoFiComms, {{LoFi::kLo, 450}, {LoFi::kHi, 2700}, {LoFi::kDrive, 30}, {LoFi::kCrush, 30}, {LoFi::kNoise, 4},
                              {LoFi::kMix, 100}}),
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 13}, {EnvNoise::kMode, 85}, {EnvNoise::kTone, 1800},
                                  {EnvNoise::kRelease, 150}}),
            node(kVibrato, {{Vibrato::kRate, 1.8}, {Vibrato::kDepth, 20}, {Vibrato::kShape, 15}, {Vibrato::kMix, 100}}),
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 3.5}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 4}}),
        },
        {
            control("Dropout", -45, -18, -30, 0, Gate::kThreshold),
            control("Static", 6, 28, 13, 2, EnvNoise::kLevel),
            control("Warble", 8, 40, 20, 3, Vibrato::kDepth),
        },
        {
            {/*shape: smoothed random*/ 5, /*rateHz*/ 0.35, /*bipolar*/ 1, /*phase*/ 0},
        },
        {
            {/*lfo*/ 0, /*node*/ 0, Gate::kThreshold, /*depth*/ 12, /*exponential*/ 0, /*control*/ 0, /*base*/ -30},
        }));

    // 77: two low-pass filters in a row; only the first follows "Thin Wall".
    catalog.push_back(voice(
        "nextdoor", "Next Door", "they're arguing again",
        {
            node(kLowPass, {{Filter::kCutoff, 500}, {Filter::kQ, 0.9}}),
            node(kLowPass, {{Filter::kCutoff, 700}, {Filter::kQ, 0.8}}),
            node(kGainUtility, {{Gain::kGain, 4}}),
            node(kReverb, {{Reverb::kMix, 18}, {Reverb::kSize, 30}, {Reverb::kDamping, 85}}),
            node(kCompressor, {{Comp::kThreshold, -26}, {Comp::kRatio, 3}, {Comp::kAttack, 8}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 6}}),
        },
        {
            control("Thin Wall", 300, 900, 500, 0, Filter::kCutoff),
            control("Their Room", 8, 35, 18, 3, Reverb::kMix),
            control("Loud Neighbor", 2, 10, 6, 4, Comp::kMakeupGain),
        }));

    // 78
    catalog.push_back(voice(
        "bodycam", "Bodycam", "footage begins mid-incident",
        {
            node(kLoFiComms, {{LoFi::kLo, 250}, {LoFi::kHi, 4200}, {LoFi::kDrive, 25}, {LoFi::kCrush, 50}, {LoFi::kNoise, 5},
                              {LoFi::kMix, 100}}),
            node(kBitcrush, {{Bitcrush::kBits, 8}, {Bitcrush::kRate, 12000}, {Bitcrush::kMix, 45}}),
            node(kTransientShaper, {{Transient::kAttack, 55}, {Transient::kSustain, -25}}),
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 11}, {EnvNoise::kMode, 85}, {EnvNoise::kTone, 2500}}),
            node(kCompressor, {{Comp::kThreshold, -24}, {Comp::kRatio, 4}, {Comp::kAttack, 4}, {Comp::kRelease, 80},
                               {Comp::kMakeupGain, 5}}),
            node(kGainUtility, {{Gain::kGain, -2}}),
            node(kLimiter, {{Limiter::kCeiling, -1}, {Limiter::kAttack, 0.05}}),
        },
        {
            control("Artifact", 20, 70, 45, 1, Bitcrush::kMix),
            control("Static", 5, 25, 11, 3, EnvNoise::kLevel),
            control("Punch", 25, 90, 55, 2, Transient::kAttack),
        }));

    // 79
    catalog.push_back(voice(
        "engineroom", "Engine Room", "three decks down, all ahead full",
        {
            node(kSampleBed, {{SampleBed::kSound, 0}, {SampleBed::kLevel, 34}, {SampleBed::kTone, 35}}),
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 30}, {EnvNoise::kMode, 35}, {EnvNoise::kTone, 1000},
                                  {EnvNoise::kCharacter, 85}, {EnvNoise::kRelease, 400}}),
            node(kComb, {{Comb::kFrequency, 90}, {Comb::kResonance, 50}, {Comb::kDamping, 60}, {Comb::kMix, 22}}),
            node(kLowPass, {{Filter::kCutoff, 5500}, {Filter::kQ, 0.8}}),
            eq({bell(2400, 3, 0.9)}),
            node(kCompressor, {{Comp::kThreshold, -26}, {Comp::kRatio, 5}, {Comp::kAttack, 5}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 6.5}}),
        },
        {
            control("Machinery", 15, 55, 34, 0, SampleBed::kLevel),
            control("Roar", 12, 45, 30, 1, EnvNoise::kLevel),
            control("Iron Hull", 8, 45, 22, 2, Comb::kMix),
            control("Strain", 2, 8, 5, 5, Comp::kRatio),
        }));

    // 80
    catalog.push_back(voice(
        "dogfight", "Dogfight", "bandits, two o'clock high",
        {
            node(kLoFiComms, {{LoFi::kLo, 400}, {LoFi::kHi, 3000}, {LoFi::kDrive, 45}, {LoFi::kCrush, 15}, {LoFi::kNoise, 8},
                              {LoFi::kMix, 100}}),
            node(kAmbient, {{Ambient::kTypeParam, 4}, {Ambient::kLevel, 26}, {Ambient::kCharacter, 55},
                            {Ambient::kMotion, 55}, {Ambient::kRate, 0.4}, {Ambient::kHighCut, 3500}}),
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 13}, {EnvNoise::kMode, 85}, {EnvNoise::kTone, 1600}}),
            node(kCompressor, {{Comp::kThreshold, -26}, {Comp::kRatio, 6}, {Comp::kAttack, 4}, {Comp::kRelease, 80},
                               {Comp::kMakeupGain, 7}}),
        },
        {
            control("Engines", 12, 45, 26, 1, Ambient::kLevel),
            control("Static", 6, 26, 13, 2, EnvNoise::kLevel),
            control("Mayday", 25, 70, 45, 0, LoFi::kDrive),
        }));

    // 81
    catalog.push_back(voice(
        "berserker", "Berserker", "don't make it wake up",
        {
            node(kUpwardExpander, {{Expander::kThreshold, -28}, {Expander::kRatio, 3}, {Expander::kRange, 15},
                                   {Expander::kAttack, 10}, {Expander::kRelease, 200}}),
            node(kSaturator, {{Sat::kCurveType, 2}, {Sat::kDrive, 10}, {Sat::kOutput, -6}, {Sat::kMix, 55}}),
            node(kMonster, {{Monster::kSub, 42}, {Monster::kGrit, 40}, {Monster::kGrowl, 60}, {Monster::kRate, 50}}),
            eq({bell(2800, 2.5, 0.9)}),
            node(kGainUtility, {{Gain::kGain, -8}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Rage", 6, 24, 15, 0, Expander::kRange),
            control("Edge", 8, 30, 10, 1, Sat::kDrive),
            control("Beast", 20, 80, 40, 2, Monster::kGrit),
            control("Level", -14, -2, -8, 4, Gain::kGain),
        }));

    // 82
    catalog.push_back(voice(
        "banshee", "Banshee", "grief, at volume",
        {
            node(kUpwardExpander, {{Expander::kThreshold, -30}, {Expander::kRatio, 2.5}, {Expander::kRange, 14},
                                   {Expander::kAttack, 10}, {Expander::kRelease, 220}}),
            node(kSaturator, {{Sat::kCurveType, 3}, {Sat::kDrive, 12}, {Sat::kOutput, -6}, {Sat::kMix, 70}}),
            node(kRingModulator, {{Ring::kFrequency, 3200}, {Ring::kMix, 14}, {Ring::kCarrierBleed, 60}}),
            node(kHighPass, {{Filter::kCutoff, 300}, {Filter::kQ, 0.8}}),
            node(kReverb, {{Reverb::kMix, 26}, {Reverb::kSize, 70}, {Reverb::kDamping, 30}}),
            node(kGainUtility, {{Gain::kGain, -4}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Wail", 6, 24, 14, 0, Expander::kRange),
            control("Tear", 6, 24, 12, 1, Sat::kDrive),
            control("Keen", 5, 30, 14, 2, Ring::kMix),
        }));

    // 83
    catalog.push_back(voice(
        "confessional", "Confessional", "the booth leans in",
        {
            node(kCompressor, {{Comp::kThreshold, -35}, {Comp::kRatio, 6}, {Comp::kAttack, 5}, {Comp::kRelease, 150},
                               {Comp::kMakeupGain, 10}}),
            node(kBreathAir, {{BreathAir::kAmount, 40}, {BreathAir::kAir, 45}, {BreathAir::kBody, 70},
                              {BreathAir::kThreshold, -50}}),
            node(kDeEsser, {{DeEsser::kThreshold, -32}, {DeEsser::kRange, 10}}),
            node(kReverb, {{Reverb::kMix, 8}, {Reverb::kSize, 15}, {Reverb::kDamping, 85}}),
            node(kGainUtility, {{Gain::kGain, 5}}),
            node(kLimiter, {{Limiter::kCeiling, -1.5}}),
        },
        {
            control("Lean", 4, 14, 10, 0, Comp::kMakeupGain),
            control("Breath", 15, 65, 40, 1, BreathAir::kAmount),
            control("Booth", 0, 20, 8, 3, Reverb::kMix),
        }));

    // 84
    catalog.push_back(voice(
        "firebrand", "Firebrand", "and ANOTHER thing:",
        {
            node(kUpwardExpander, {{Expander::kThreshold, -32}, {Expander::kRatio, 2.5}, {Expander::kRange, 12},
                                   {Expander::kAttack, 15}, {Expander::kRelease, 250}}),
            node(kSaturator, {{Sat::kCurveType, 1}, {Sat::kDrive, 14}, {Sat::kOutput, -5}, {Sat::kMix, 55}}),
            node(kDelay, {{Delay::kTime, 170}, {Delay::kFeedback, 15}, {Delay::kMix, 14}, {Delay::kHighCut, 4000}}),
            node(kReverb, {{Reverb::kMix, 24}, {Reverb::kSize, 88}, {Reverb::kDamping, 60}, {Reverb::kPreDelay, 55}}),
            node(kGainUtility, {{Gain::kGain, -7.5}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Fervor", 4, 22, 12, 0, Expander::kRange),
            control("Fire", 25, 85, 55, 1, Sat::kMix),
            control("Congregation", 10, 42, 24, 3, Reverb::kMix),
        }));
}
