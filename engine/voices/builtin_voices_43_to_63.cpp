// Built-in voices 43 to 63, "feral" to "automaton": creatures, characters and
// machines, one voice per block in catalog order.
#include "engine/voices/builtin_voice_table.h"
#include "engine/voices/builtin_voices.h"

using namespace voice_nodes;

// Appends twenty-one voices to the end of the caller's catalog, each a chain of effect nodes plus
// three controls. Entries already there stay put and nothing checks for duplicates, so a second
// call would add the whole set again, and the numbering holds only if voices 1 to 42 went in
// first. A control gives label, minimum, maximum, default, zero-based node position and parameter;
// an eq counts as one node however many bands it has, so "Hearth" in "elder" uses 4 for the
// reverb. Inserting or reordering nodes means renumbering the controls. Each default repeats its
// node's stored value, so change both together.
void appendBuiltinVoices43To63(VoiceCatalog& catalog) {
    // 43
    catalog.push_back(voice(
        "feral", "Feral", "it learned words, not manners",
        {
            node(kMonster, {{Monster::kSub, 45}, {Monster::kGrit, 65}, {Monster::kGrowl, 60}, {Monster::kRate, 55}}),
            node(kFormantShifter, {{Formant::kFormant, -3}, {Formant::kMix, 100}}),
            node(kEnvKeyedNoise, {{EnvNoise::kLevel, 28}, {EnvNoise::kMode, 15}, {EnvNoise::kTone, 2200},
                                  {EnvNoise::kCharacter, 60}, {EnvNoise::kRelease, 200}}),
            eq({bell(3200, 3.5, 0.9)}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 3}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Beast", 40, 95, 65, 0, Monster::kGrit),
            control("Maw", -6, -1, -3, 1, Formant::kFormant),
            control("Snarl", 10, 50, 28, 2, EnvNoise::kLevel),
        }));

    // 44
    catalog.push_back(voice(
        "revenant", "Revenant", "it followed you back",
        {
            node(kPitchShifter, {{Pitch::kMix, 50}, {Pitch::kQuality, 0}, {Pitch::kPitch, -12}, {Pitch::kFormant, -2}}),
            node(kDelay, {{Delay::kTime, 110}, {Delay::kFeedback, 32}, {Delay::kMix, 26}, {Delay::kHighCut, 2800}}),
            node(kSaturator, {{Sat::kCurveType, 1}, {Sat::kDrive, 10}, {Sat::kOutput, -4}, {Sat::kMix, 55}}),
            node(kReverb, {{Reverb::kMix, 30}, {Reverb::kSize, 55}, {Reverb::kDamping, 60}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 2}}),
        },
        {
            control("Shadow", 25, 75, 50, 0, Pitch::kMix),
            control("Late", 10, 45, 26, 1, Delay::kMix),
            control("Grave", 10, 45, 30, 3, Reverb::kMix),
        }));

    // 45
    catalog.push_back(voice(
        "marionette", "Marionette", "who is holding the strings",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, 4}, {Pitch::kFormant, 6}}),
            node(kComb, {{Comb::kFrequency, 620}, {Comb::kResonance, 70}, {Comb::kDamping, 60}, {Comb::kMix, 50}}),
            node(kVibrato, {{Vibrato::kRate, 1.3}, {Vibrato::kDepth, 16}, {Vibrato::kShape, 100}, {Vibrato::kMix, 100}}),
            node(kReverb, {{Reverb::kMix, 25}, {Reverb::kSize, 40}, {Reverb::kDamping, 75}}),
            node(kBreathAir, {{BreathAir::kAmount, 35}, {BreathAir::kAir, 65}, {BreathAir::kBody, 25}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 2}}),
        },
        {
            control("Porcelain", 3, 9, 6, 0, Pitch::kFormant),
            control("Waver", 8, 30, 16, 2, Vibrato::kDepth),
            control("Wooden", 20, 70, 50, 1, Comb::kMix),
        }));

    // 46
    catalog.push_back(voice(
        "crone", "Crone", "the price is always strange",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, 1}, {Pitch::kFormant, 3}}),
            node(kSaturator, {{Sat::kCurveType, 1}, {Sat::kBias, 0.48}, {Sat::kDrive, 16}, {Sat::kOutput, -6}, {Sat::kMix, 70}}),
            node(kVibrato, {{Vibrato::kRate, 4.8}, {Vibrato::kDepth, 22}, {Vibrato::kShape, 75}, {Vibrato::kMix, 100}}),
            eq({bell(2400, 4, 1.1)}),
            node(kReverb, {{Reverb::kMix, 20}, {Reverb::kSize, 45}, {Reverb::kDamping, 55}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 2}}),
        },
        {
            control("Cackle", 10, 40, 22, 2, Vibrato::kDepth),
            control("Creak", 40, 100, 70, 1, Sat::kMix),
            control("Hex", 0, 6, 3, 0, Pitch::kFormant),
        }));

    // 47
    catalog.push_back(voice(
        "lich", "Lich", "death was a demotion",
        {
            node(kPitchShifter, {{Pitch::kMix, 70}, {Pitch::kQuality, 0}, {Pitch::kPitch, -3}, {Pitch::kFormant, -1}}),
            node(kWhisperizer, {{Whisper::kMix, 35}, {Whisper::kBreath, 70}, {Whisper::kSibilance, 60}}),
            node(kComb, {{Comb::kFrequency, 1100}, {Comb::kResonance, 45}, {Comb::kDamping, 30}, {Comb::kMix, 28}}),
            node(kReverb, {{Reverb::kMix, 24}, {Reverb::kSize, 50}, {Reverb::kDamping, 80}, {Reverb::kHighCut, 5000}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 6}}),
        },
        {
            control("Dust", 15, 60, 35, 1, Whisper::kMix),
            control("Bone", 10, 50, 28, 2, Comb::kMix),
            control("Crypt", 10, 40, 24, 3, Reverb::kMix),
        }));

    // 48
    catalog.push_back(voice(
        "hollow", "Hollow", "wind where the soul was",
        {
            node(kPitchShifter, {{Pitch::kMix, 60}, {Pitch::kQuality, 3}, {Pitch::kPitch, -4}, {Pitch::kFormant, -3}}),
            node(kSubHarmonic, {{Sub::kLevel, 45}, {Sub::kTone, 70}}),
            node(kAmbient, {{Ambient::kTypeParam, 2}, {Ambient::kLevel, 22}, {Ambient::kCharacter, 65},
                            {Ambient::kMotion, 60}, {Ambient::kRate, 0.12}, {Ambient::kHighCut, 6000}}),
            node(kReverb, {{Reverb::kMix, 32}, {Reverb::kSize, 90}, {Reverb::kDamping, 70}, {Reverb::kPreDelay, 50},
                           {Reverb::kHighCut, 4500}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 3}, {Comp::kAttack, 10}, {Comp::kRelease, 130},
                               {Comp::kMakeupGain, 3}}),
        },
        {
            control("Void", 30, 85, 60, 0, Pitch::kMix),
            control("Wind", 10, 50, 22, 2, Ambient::kLevel),
            control("Abyss", 12, 48, 32, 3, Reverb::kMix),
        }));

    // 49
    catalog.push_back(voice(
        "innkeep", "Innkeep", "heard every rumor twice",
        {
            node(kSaturator, {{Sat::kCurveType, 0}, {Sat::kBias, 0.15}, {Sat::kDrive, 8}, {Sat::kOutput, -3}, {Sat::kMix, 50}}),
            eq({bell(240, 2.5, 0.8), bell(2800, 2, 0.9)}),
            node(kFormantShifter, {{Formant::kFormant, -1}, {Formant::kMix, 100}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 10}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 2.5}}),
            node(kReverb, {{Reverb::kMix, 15}, {Reverb::kSize, 35}, {Reverb::kDamping, 65}}),
        },
        {
            control("Gravel", 20, 90, 50, 0, Sat::kMix),
            control("Barrel", -3, 0, -1, 2, Formant::kFormant),
            control("Taproom", 5, 30, 15, 4, Reverb::kMix),
        }));

    // 50: the 2600 Hz bell is band 1 and the low shelf band 2, as stored.
    catalog.push_back(voice(
        "warlord", "Warlord", "the line does not break",
        {
            eq({bell(2600, 3.5, 0.9), lowShelf(160, 2, 0.7)}),
            node(kSaturator, {{Sat::kCurveType, 2}, {Sat::kDrive, 12}, {Sat::kOutput, -5}, {Sat::kMix, 55}}),
            node(kSubHarmonic, {{Sub::kLevel, 35}, {Sub::kTone, 95}}),
            node(kCompressor, {{Comp::kThreshold, -24}, {Comp::kRatio, 5}, {Comp::kAttack, 4}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 6}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Edge", 25, 90, 55, 1, Sat::kMix),
            control("Command", 15, 60, 35, 2, Sub::kLevel),
            control("Rally", 2, 10, 6, 3, Comp::kMakeupGain),
        }));

    // 51
    catalog.push_back(voice(
        "oracle", "Oracle", "we have seen how this ends",
        {
            node(kChorus, {{Chorus::kRate, 0.35}, {Chorus::kDepth, 40}, {Chorus::kMix, 55}, {Chorus::kVoices, 6},
                           {Chorus::kSpread, 80}, {Chorus::kWidth, 95}, {Chorus::kHumanize, 60}}),
            node(kReverb, {{Reverb::kMix, 28}, {Reverb::kSize, 70}, {Reverb::kDamping, 15}, {Reverb::kHighCut, 14000},
                           {Reverb::kPreDelay, 30}}),
            node(kBreathAir, {{BreathAir::kAmount, 30}, {BreathAir::kAir, 70}, {BreathAir::kBody, 30}}),
            eq({highShelf(8000, 3, 0.7)}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 2.5}}),
            node(kLimiter, {{Limiter::kCeiling, -1}, {Limiter::kAttack, 0.05}, {Limiter::kRelease, 80}}),
        },
        {
            control("Many", 25, 80, 55, 0, Chorus::kMix),
            control("Prophecy", 10, 45, 28, 1, Reverb::kMix),
            control("Whisper", 10, 60, 30, 2, BreathAir::kAmount),
        }));

    // 52
    catalog.push_back(voice(
        "fey", "Fey", "the other country's manners",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, 4}, {Pitch::kFormant, 5}}),
            node(kChorus, {{Chorus::kRate, 0.5}, {Chorus::kDepth, 45}, {Chorus::kMix, 40}, {Chorus::kWidth, 90}}),
            node(kPhaser, {{Phaser::kRate, 0.25}, {Phaser::kDepth, 60}, {Phaser::kFeedback, 35}, {Phaser::kMix, 35}}),
            node(kReverb, {{Reverb::kMix, 26}, {Reverb::kSize, 60}, {Reverb::kDamping, 10}, {Reverb::kHighCut, 16000}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 5}}),
        },
        {
            control("Glamour", 15, 70, 40, 1, Chorus::kMix),
            control("Glitter", 10, 60, 35, 2, Phaser::kMix),
            control("Otherling", 2, 7, 4, 0, Pitch::kPitch),
        }));

    // 53
    catalog.push_back(voice(
        "golem", "Golem", "words cost it something",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 3}, {Pitch::kPitch, -6}, {Pitch::kFormant, -5}}),
            node(kComb, {{Comb::kFrequency, 180}, {Comb::kResonance, 40}, {Comb::kDamping, 70}, {Comb::kMix, 30}}),
            node(kSubHarmonic, {{Sub::kLevel, 40}, {Sub::kTone, 60}}),
            node(kReverb, {{Reverb::kMix, 18}, {Reverb::kSize, 45}, {Reverb::kDamping, 65}}),
            node(kGainUtility, {{Gain::kGain, -4}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Stone", 10, 55, 30, 1, Comb::kMix),
            control("Mass", -8, -4, -6, 0, Pitch::kPitch),
            control("Chamber", 8, 40, 18, 3, Reverb::kMix),
        }));

    // 54
    catalog.push_back(voice(
        "corsair", "Corsair", "charm, salt, and a debt or two",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, -1.5}, {Pitch::kFormant, -1}}),
            node(kSaturator, {{Sat::kCurveType, 0}, {Sat::kDrive, 9}, {Sat::kOutput, -3}, {Sat::kMix, 45}}),
            eq({bell(2600, 2, 0.9)}),
            node(kReverb, {{Reverb::kMix, 14}, {Reverb::kSize, 50}, {Reverb::kDamping, 60}}),
            node(kAmbient, {{Ambient::kTypeParam, 2}, {Ambient::kLevel, 15}, {Ambient::kCharacter, 45},
                            {Ambient::kMotion, 70}, {Ambient::kRate, 0.3}, {Ambient::kHighCut, 5000}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 110},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Salt", 20, 80, 45, 1, Sat::kMix),
            control("Gale", 5, 35, 15, 4, Ambient::kLevel),
            control("Swagger", -3, 0, -1.5, 0, Pitch::kPitch),
        }));

    // 55
    catalog.push_back(voice(
        "elder", "Elder", "sit down, this one is true",
        {
            node(kSaturator, {{Sat::kCurveType, 0}, {Sat::kBias, 0.12}, {Sat::kDrive, 7}, {Sat::kOutput, -3}, {Sat::kMix, 40}}),
            eq({bell(300, 2, 0.8), highShelf(6000, -2, 0.7)}),
            node(kVibrato, {{Vibrato::kRate, 6.5}, {Vibrato::kDepth, 3.5}, {Vibrato::kShape, 10}, {Vibrato::kMix, 100}}),
            node(kBreathAir, {{BreathAir::kAmount, 38}, {BreathAir::kAir, 55}, {BreathAir::kBody, 65}}),
            node(kReverb, {{Reverb::kMix, 12}, {Reverb::kSize, 25}, {Reverb::kDamping, 70}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2}, {Comp::kAttack, 12}, {Comp::kRelease, 130},
                               {Comp::kMakeupGain, 2}}),
        },
        {
            control("Years", 1.5, 8, 3.5, 2, Vibrato::kDepth),
            control("Warmth", 20, 70, 40, 0, Sat::kMix),
            control("Hearth", 5, 25, 12, 4, Reverb::kMix),
        }));

    // 56: the 1800 Hz bell is band 1 and the low shelf band 2, as stored.
    catalog.push_back(voice(
        "ringmaster", "Ringmaster", "the show has found you",
        {
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 4}, {Comp::kAttack, 5}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 4}}),
            eq({bell(1800, 3.5, 0.7), lowShelf(200, 1.5, 0.7)}),
            node(kSaturator, {{Sat::kCurveType, 1}, {Sat::kDrive, 10}, {Sat::kOutput, -4}, {Sat::kMix, 50}}),
            node(kDelay, {{Delay::kTime, 120}, {Delay::kFeedback, 18}, {Delay::kMix, 12}, {Delay::kHighCut, 5000}}),
            node(kReverb, {{Reverb::kMix, 24}, {Reverb::kSize, 65}, {Reverb::kDamping, 45}, {Reverb::kPreDelay, 40}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Showtime", 10, 45, 24, 4, Reverb::kMix),
            control("Brass", 20, 85, 50, 2, Sat::kMix),
            control("Tent", 0, 30, 12, 3, Delay::kMix),
        }));

    // 57
    catalog.push_back(voice(
        "host", "Host", "you're on the air, caller",
        {
            eq({lowShelf(180, 4, 0.7), highShelf(9000, 1.5, 0.7)}),
            node(kDeEsser, {{DeEsser::kThreshold, -30}, {DeEsser::kRange, 8}}),
            node(kSaturator, {{Sat::kCurveType, 0}, {Sat::kDrive, 6}, {Sat::kOutput, -2}, {Sat::kMix, 35}}),
            node(kBreathAir, {{BreathAir::kAmount, 20}, {BreathAir::kAir, 55}, {BreathAir::kBody, 65}}),
            node(kCompressor, {{Comp::kThreshold, -22}, {Comp::kRatio, 2}, {Comp::kAttack, 10}, {Comp::kRelease, 130},
                               {Comp::kMakeupGain, 2.5}}),
            node(kReverb, {{Reverb::kMix, 10}, {Reverb::kSize, 20}, {Reverb::kDamping, 80}}),
        },
        {
            control("Velvet", 15, 70, 35, 2, Sat::kMix),
            control("Smoke", 5, 50, 20, 3, BreathAir::kAmount),
            control("Studio", 0, 25, 10, 5, Reverb::kMix),
        }));

    // 58
    catalog.push_back(voice(
        "overseer", "Overseer", "the testing will continue",
        {
            node(kAutotune, {{Autotune::kRetune, 0}, {Autotune::kStrength, 100}, {Autotune::kCharacter, 1},
                             {Autotune::kHumanize, 0}}),
            node(kRingModulator, {{Ring::kFrequency, 2500}, {Ring::kMix, 12}, {Ring::kCarrierBleed, 80}}),
            node(kChorus, {{Chorus::kRate, 0.3}, {Chorus::kDepth, 25}, {Chorus::kMix, 20}, {Chorus::kWidth, 85}}),
            eq({bell(3000, 2.5, 0.9), bell(250, -2, 0.8)}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 3}, {Comp::kAttack, 6}, {Comp::kRelease, 100},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Protocol", 60, 100, 100, 0, Autotune::kStrength),
            control("Facility", 5, 45, 20, 2, Chorus::kMix),
            control("Malice", 0, 30, 12, 1, Ring::kMix),
        }));

    // 59
    catalog.push_back(voice(
        "ironclad", "Ironclad", "conviction, armor-plated",
        {
            node(kPitchShifter, {{Pitch::kMix, 100}, {Pitch::kQuality, 0}, {Pitch::kPitch, -2}, {Pitch::kFormant, -2}}),
            node(kBitcrush, {{Bitcrush::kBits, 10}, {Bitcrush::kRate, 22000}, {Bitcrush::kMix, 35}}),
            node(kComb, {{Comb::kFrequency, 1400}, {Comb::kResonance, 55}, {Comb::kDamping, 30}, {Comb::kMix, 32}}),
            node(kFlanger, {{Flanger::kRate, 0.2}, {Flanger::kDepth, 55}, {Flanger::kFeedback, 45}, {Flanger::kMix, 30}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Armor", 10, 60, 32, 2, Comb::kMix),
            control("Servo", 10, 55, 30, 3, Flanger::kMix),
            control("Steel", 10, 60, 35, 1, Bitcrush::kMix),
        }));

    // 60
    catalog.push_back(voice(
        "cog", "Cog", "punctual to the half-second",
        {
            node(kVocoder, {{Vocoder::kBands, 2}, {Vocoder::kTone, 6}, {Vocoder::kCarrier, 140}, {Vocoder::kSibilance, 75},
                            {Vocoder::kNoise, 15}, {Vocoder::kMix, 100}}),
            node(kComb, {{Comb::kFrequency, 960}, {Comb::kResonance, 50}, {Comb::kDamping, 40}, {Comb::kMix, 25}}),
            node(kTransientShaper, {{Transient::kAttack, 70}, {Transient::kSustain, -10}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 5}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Chime", 80, 260, 140, 0, Vocoder::kCarrier),
            control("Tick", 20, 100, 70, 2, Transient::kAttack),
            control("Brass", 5, 50, 25, 1, Comb::kMix),
        }));

    // 61
    catalog.push_back(voice(
        "mainframe", "Mainframe", "all systems are content",
        {
            node(kVocoder, {{Vocoder::kBands, 4}, {Vocoder::kTone, 3}, {Vocoder::kChord, 1}, {Vocoder::kCarrier, 130},
                            {Vocoder::kSibilance, 65}, {Vocoder::kStereo, 70}, {Vocoder::kMix, 100}}),
            node(kReverb, {{Reverb::kMix, 20}, {Reverb::kSize, 55}, {Reverb::kDamping, 40}}),
            node(kChorus, {{Chorus::kRate, 0.25}, {Chorus::kDepth, 30}, {Chorus::kMix, 18}, {Chorus::kWidth, 90}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 8}, {Comp::kRelease, 120},
                               {Comp::kMakeupGain, 3.5}}),
        },
        {
            control("Serenity", 8, 40, 20, 1, Reverb::kMix),
            control("Presence", 40, 90, 65, 0, Vocoder::kSibilance),
            control("Vast", 30, 100, 70, 0, Vocoder::kStereo),
        }));

    // 62
    catalog.push_back(voice(
        "probe", "Probe", "telemetry, mostly intact",
        {
            node(kRingModulator, {{Ring::kFrequency, 1800}, {Ring::kMix, 55}, {Ring::kCarrierBleed, 30}}),
            node(kBitcrush, {{Bitcrush::kBits, 7}, {Bitcrush::kRate, 9000}, {Bitcrush::kMix, 60}}),
            node(kGate, {{Gate::kThreshold, -40}, {Gate::kAttack, 0.5}, {Gate::kHold, 10}, {Gate::kRelease, 25},
                         {Gate::kRange, -70}}),
            node(kFlanger, {{Flanger::kRate, 3.5}, {Flanger::kDepth, 60}, {Flanger::kFeedback, 35}, {Flanger::kMix, 35}}),
            node(kGainUtility, {{Gain::kGain, 2}}),
            node(kLimiter, {{Limiter::kCeiling, -1}}),
        },
        {
            control("Signal", 25, 80, 55, 0, Ring::kMix),
            control("Glitch", 25, 85, 60, 1, Bitcrush::kMix),
            control("Jitter", 10, 60, 35, 3, Flanger::kMix),
        }));

    // 63
    catalog.push_back(voice(
        "automaton", "Automaton", "as you wish. inevitably.",
        {
            node(kComb, {{Comb::kFrequency, 740}, {Comb::kResonance, 60}, {Comb::kDamping, 35}, {Comb::kMix, 35}}),
            node(kFlanger, {{Flanger::kRate, 0.05}, {Flanger::kDepth, 10}, {Flanger::kFeedback, 60},
                            {Flanger::kManual, 0.8}, {Flanger::kMix, 40}}),
            node(kSaturator, {{Sat::kCurveType, 2}, {Sat::kDrive, 10}, {Sat::kOutput, -4}, {Sat::kMix, 40}}),
            node(kTransientShaper, {{Transient::kAttack, 50}, {Transient::kSustain, -10}}),
            node(kCompressor, {{Comp::kThreshold, -20}, {Comp::kRatio, 2.5}, {Comp::kAttack, 5}, {Comp::kRelease, 90},
                               {Comp::kMakeupGain, 2.5}}),
        },
        {
            control("Clockwork", 10, 60, 35, 0, Comb::kMix),
            control("Polish", 15, 65, 40, 1, Flanger::kMix),
            control("Wind-Up", 10, 90, 50, 3, Transient::kAttack),
        }));
}
