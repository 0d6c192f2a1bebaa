// The built-in voices 1 to 21, "deep" to "void", in catalog order.
#include "engine/voices/builtin_voice_table.h"
#include "engine/voices/builtin_voices.h"

using namespace voice_nodes;

void appendBuiltinVoices1To21(VoiceCatalog& catalog) {
    catalog.push_back(voice(
        "deep", "Deep", "deep + warm",
        {
            node(kHighPass, {{0, 90}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 3}, {1, -4}}),  // Mix, Quality, Formant
            eq({lowShelf(180, 3, 0.7f), bell(400, -2, 1), highShelf(4000, 2.5f, 0.7f)}),
            node(kSaturator, {{1, 0}, {0, 11}, {3, -7}}),  // Type, Drive, Output
            node(kLowPass, {{0, 14000}, {1, 0.707f}}),  // Cutoff, Q
        },
        {
            control("Pitch", -12, 0, -5, 1, 0),  // → Pitch
            control("Depth", -7, 0, -4, 1, 1),  // → Formant
            control("Warmth", 0, 100, 65, 3, 2),  // → Mix
        },
        {
            {0, 0.2f, 1, 0},  // sine
        },
        {
            {0, 1, 0, 0.22f, 0, 0, -5},  // → Pitch
        }));

    catalog.push_back(voice(
        "sprite", "Sprite", "small + bright",
        {
            node(kHighPass, {{0, 150}, {1, 0.707f}}),  // Cutoff, Q
            node(kHighPass, {{0, 150}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 0}}),  // Mix, Quality
        },
        {
            control("Pitch", -12, 12, 6, 2, 0),  // → Pitch
            control("Brightness", -7, 9, 5, 2, 1),  // → Formant
        }));

    catalog.push_back(voice(
        "wretch", "Wretch", "we found it first",
        {
            node(kHighPass, {{0, 150}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, -12}, {1, 9}}),  // Mix, Quality, Pitch, Formant
            node(kWhisperizer, {{0, 26}, {1, 45}, {5, 95}}),  // Mix, Breath, Sibilance
            node(kMonster, {{0, 0}, {1, 15}, {2, 42}, {3, 62}}),  // Sub, Grit, Growl, Rate
            node(kVibrato, {{0, 7.5f}, {1, 4}, {2, 45}, {3, 100}}),  // Rate, Depth, Shape, Mix
            eq({bell(2600, 3, 0.9f), highShelf(7000, 2, 0.7f)}),
            node(kCompressor, {{0, -20}, {1, 3}, {2, 6}, {3, 90}, {5, 3}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Croak", -12, -4, -12, 1, 0),  // → Pitch
            control("Shrunken", 4, 9, 9, 1, 1),  // → Formant
            control("Rasp", 15, 75, 42, 3, 2),  // → Growl
            control("Hiss", 10, 55, 26, 2, 0),  // → Mix
        }));

    catalog.push_back(voice(
        "robot", "Robot", "robotic + metallic",
        {
            node(kRingModulator, {{2, 0}, {3, 25}, {6, 9000}}),  // Waveform, Carrier Bleed, High Cut
            node(kFlanger, {{0, 0.25f}, {1, 50}, {2, 55}, {3, 1}, {4, 30}}),  // Rate, Depth, Feedback, Manual, Mix
            node(kComb, {{0, 320}, {1, 26}, {2, 62}, {3, 15}}),  // Frequency, Resonance, Damping, Mix
        },
        {
            control("Metallic", 120, 600, 200, 0, 0),  // → Frequency
            control("Amount", 20, 100, 100, 0, 1),  // → Mix
        }));

    catalog.push_back(voice(
        "anime", "Anime", "bright + smooth + high",
        {
            node(kHighPass, {{0, 185}, {1, 0.707f}}),  // Cutoff, Q
            node(kHighPass, {{0, 185}, {1, 0.707f}}),  // Cutoff, Q
            node(kCompressor, {{0, -18}, {1, 2}, {2, 15}, {3, 90}, {4, 6}, {5, 8}}),  // Threshold, Ratio, Attack, Release, Knee, Makeup Gain
            node(kPitchShifter, {{2, 100}, {3, 3}}),  // Mix, Quality
            eq({lowShelf(200, 1.5f, 0.7f), bell(3000, -2, 1), highShelf(8000, 4, 0.7f), highShelf(12000, 5, 0.5f)}),
            node(kDeEsser, {{2, 7500}, {4, 1}, {3, 1.3f}, {5, 5}, {6, 0.8f}, {7, 70}, {1, 8}}),  // Frequency, Mode, Bandwidth, Ratio, Attack, Release, Range
            node(kDelay, {{0, 48}, {1, 11}, {2, 11}, {3, 200}, {4, 10000}}),  // Time, Feedback, Mix, Low Cut, High Cut
            node(kReverb, {{1, 32}, {2, 12}, {3, 22}, {4, 350}, {5, 14000}}),  // Size, Damping, Pre-delay, Low Cut, High Cut
        },
        {
            control("Pitch", 2, 11, 7, 3, 0),  // → Pitch
            control("Youth", 1, 6, 3, 3, 1),  // → Formant
            control("Smooth", -40, -12, -22, 5, 0),  // → Threshold
            control("Sheen", 0, 45, 24, 7, 0),  // → Mix
        }));

    catalog.push_back(voice(
        "demon", "Demon", "deep + menacing",
        {
            node(kPitchShifter, {{2, 100}, {3, 3}, {1, -6}}),  // Mix, Quality, Formant
            node(kSaturator, {{1, 1}, {2, 100}, {3, -5}}),  // Type, Mix, Output
            node(kSubHarmonic, {{0, 40}, {2, 130}, {3, 30}}),  // Level, Tone, Growl
            node(kChorus, {{0, 0.2f}, {1, 22}, {2, 28}, {3, 18}, {4, 60}, {5, 0}}),  // Rate, Depth, Mix, Delay, Width, Mode
            node(kReverb, {{1, 78}, {2, 72}, {3, 30}, {4, 140}, {5, 4200}}),  // Size, Damping, Pre-delay, Low Cut, High Cut
        },
        {
            control("Pitch", -18, 0, -7, 0, 0),  // → Pitch
            control("Menace", 0, 36, 18, 1, 0),  // → Drive
            control("Cavern", 0, 80, 40, 4, 0),  // → Mix
        },
        {
            {5, 0.6f, 1, 0},  // smoothed random
        },
        {
            {0, 0, 0, 0.25f, 0, 0, -7},  // → Pitch
        }));

    catalog.push_back(voice(
        "radio", "Radio", "lo-fi broadcast",
        {
            node(kHighPass, {{0, 300}, {1, 0.707f}}),  // Cutoff, Q
            node(kLowPass, {{1, 0.707f}}),  // Q
            node(kSaturator, {{1, 2}, {2, 100}, {3, -4}}),  // Type, Mix, Output
            node(kCompressor, {{0, -20}, {1, 4}, {2, 5}, {3, 80}, {4, 4}, {5, 3}}),  // Threshold, Ratio, Attack, Release, Knee, Makeup Gain
            node(kComb, {{0, 1000}, {1, 55}, {2, 45}, {3, 35}}),  // Frequency, Resonance, Damping, Mix
            node(kGate, {{1, 2}, {2, 80}, {3, 120}, {4, -60}}),  // Attack, Hold, Release, Range
        },
        {
            control("Crunch", 0, 36, 16, 2, 0),  // → Drive
            control("Bandwidth", 1500, 6000, 3200, 1, 0),  // → Cutoff
            control("Squelch", -70, -20, -45, 5, 0),  // → Threshold
        }));

    catalog.push_back(voice(
        "ghost", "Ghost", "haunted + ethereal",
        {
            node(kHighPass, {{0, 120}, {1, 0.707f}}),  // Cutoff, Q
            node(kPhaser, {{0, 0.1f}, {1, 75}, {2, 50}, {3, 2}, {4, 45}}),  // Rate, Depth, Feedback, Stages, Mix
            node(kDelay, {{0, 420}, {2, 30}, {3, 180}, {4, 6000}}),  // Time, Mix, Low Cut, High Cut
            node(kReverb, {{1, 90}, {2, 35}, {3, 45}, {4, 160}, {5, 9000}}),  // Size, Damping, Pre-delay, Low Cut, High Cut
            node(kAmbient, {{0, 2}, {2, 60}, {3, 40}, {4, 0.12f}, {6, 50}, {7, 12000}, {8, 200}}),  // Type, Tone, Motion, Rate, Character, High Cut, Low Cut
        },
        {
            control("Haunt", 0, 70, 40, 3, 0),  // → Mix
            control("Echo", 0, 80, 38, 2, 1),  // → Feedback
            control("Wind", 0, 60, 25, 4, 1),  // → Level
        }));

    catalog.push_back(voice(
        "droid", "Droid", "vocoded robot",
        {
            node(kGate, {{0, -50}, {1, 1}, {2, 60}, {3, 120}, {4, -40}}),  // Threshold, Attack, Hold, Release, Range
            node(kVocoder, {{0, 2}, {1, 110}, {2, 3}, {3, 35}, {4, 45}, {6, 18}}),  // Bands, Carrier, Attack, Release, Sibilance, Noise
            eq({bell(3000, 2.5f, 1), highShelf(8000, 1.5f, 0.7f)}),
        },
        {
            control("Tone", 0, 9, 0, 1, 7),  // → Tone
            control("Blend", 0, 100, 100, 1, 5),  // → Mix
            control("Chord", 0, 4, 3, 1, 9),  // → Chord
        }));

    catalog.push_back(voice(
        "popstar", "Pop Star", "polished + autotuned",
        {
            node(kCompressor, {{0, -18}, {1, 3}, {2, 10}, {3, 80}, {4, 6}, {5, 2}}),  // Threshold, Ratio, Attack, Release, Knee, Makeup Gain
            node(kAutotune, {{1, 1}, {3, 90}, {4, 100}, {7, 0}, {9, 0}, {8, 60}}),  // Scale, Strength, Mix, Quality, Character, Voicing
            eq({bell(4000, 1.5f, 1), highShelf(9000, 3, 0.7f)}),
            node(kDelay, {{0, 95}, {1, 12}, {2, 14}, {3, 200}, {4, 7000}}),  // Time, Feedback, Mix, Low Cut, High Cut
            node(kReverb, {{1, 38}, {2, 22}, {3, 12}, {4, 200}, {5, 11000}}),  // Size, Damping, Pre-delay, Low Cut, High Cut
        },
        {
            control("Retune", 0, 120, 14, 1, 2),  // → Retune
            control("Key", 0, 11, 0, 1, 0),  // → Key
            control("Sheen", 0, 45, 22, 4, 0),  // → Mix
        }));

    catalog.push_back(voice(
        "chipmunk", "Chipmunk", "tiny + hyper",
        {
            node(kPitchShifter, {{2, 100}, {3, 3}}),  // Mix, Quality
            eq({bell(3000, 3, 1), highShelf(6000, 3, 0.7f)}),
            node(kCompressor, {{0, -16}, {1, 2.5f}, {2, 8}, {3, 80}, {4, 6}, {5, 3}}),  // Threshold, Ratio, Attack, Release, Knee, Makeup Gain
        },
        {
            control("Pitch", 6, 15, 9, 0, 0),  // → Pitch
            control("Squeak", 2, 10, 6, 0, 1),  // → Formant
        }));

    catalog.push_back(voice(
        "giant", "Giant", "massive + earth-shaking",
        {
            node(kPitchShifter, {{2, 100}, {3, 3}, {1, -6}}),  // Mix, Quality, Formant
            node(kSaturator, {{1, 1}, {0, 10}, {2, 100}, {3, -10}}),  // Type, Drive, Mix, Output
            node(kSubHarmonic, {{0, 55}, {1, 35}, {2, 90}}),  // Level, Octave2, Tone
            eq({lowShelf(120, 5, 0.7f), highShelf(8000, -3, 0.7f)}),
            node(kReverb, {{1, 90}, {2, 55}, {3, 40}, {4, 80}, {5, 7000}}),  // Size, Damping, Pre-delay, Low Cut, High Cut
            node(kAmbient, {{0, 0}, {2, 30}, {3, 30}, {4, 0.1f}, {6, 65}, {7, 3000}, {8, 20}}),  // Type, Tone, Motion, Rate, Character, High Cut, Low Cut
        },
        {
            control("Pitch", -16, -4, -10, 0, 0),  // → Pitch
            control("Size", 0, 80, 12, 4, 0),  // → Mix
            control("Rumble", 0, 80, 45, 5, 1),  // → Level
        }));

    catalog.push_back(voice(
        "alien", "Alien", "otherworldly + warbling",
        {
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, 2}, {1, 3}}),  // Mix, Quality, Pitch, Formant
            node(kRingModulator, {{2, 0}, {3, 40}, {6, 8000}}),  // Waveform, Carrier Bleed, High Cut
            node(kChorus, {{0, 0.8f}, {1, 45}, {3, 15}, {4, 50}, {5, 0}}),  // Rate, Depth, Delay, Width, Mode
            node(kDelay, {{0, 120}, {1, 25}, {3, 200}, {4, 7000}}),  // Time, Feedback, Low Cut, High Cut
        },
        {
            control("Warble", 30, 300, 90, 1, 0),  // → Frequency
            control("Shimmer", 0, 60, 35, 2, 2),  // → Mix
            control("Echo", 0, 50, 22, 3, 2),  // → Mix
        }));

    catalog.push_back(voice(
        "oldman", "Old Man", "thin + aged",
        {
            eq({lowShelf(280, -4, 0.7f), bell(1800, -2, 1.2f), highShelf(6500, -5, 0.7f)}),
            node(kPitchShifter, {{2, 100}, {3, 3}, {1, 1}}),  // Mix, Quality, Formant
            node(kSaturator, {{1, 1}, {4, 0.18f}, {2, 70}, {3, -3}}),  // Type, Bias, Mix, Output
            node(kAmbient, {{0, 1}, {2, 30}, {3, 12}, {4, 0.1f}, {6, 40}, {7, 7000}, {8, 200}}),  // Type, Tone, Motion, Rate, Character, High Cut, Low Cut
        },
        {
            control("Age", -2, 4, 1, 1, 0),  // → Pitch
            control("Rasp", 0, 16, 7, 2, 0),  // → Drive
            control("Breath", 0, 60, 28, 3, 1),  // → Level
        }));

    catalog.push_back(voice(
        "helium", "Helium", "squeaky + thin",
        {
            node(kPitchShifter, {{2, 100}, {3, 3}}),  // Mix, Quality
            node(kHighPass, {{1, 0.707f}}),  // Q
            eq({lowShelf(250, -3, 0.7f), bell(4000, 2, 1), highShelf(6000, 4, 0.7f)}),
        },
        {
            control("Pitch", 4, 13, 8, 0, 0),  // → Pitch
            control("Thin", 150, 1200, 500, 1, 0),  // → Cutoff
            control("Bright", 2, 12, 9, 0, 1),  // → Formant
        }));

    catalog.push_back(voice(
        "telephone", "Telephone", "digital call",
        {
            node(kHighPass, {{0, 300}, {1, 0.707f}}),  // Cutoff, Q
            node(kLowPass, {{1, 0.707f}}),  // Q
            node(kCompressor, {{1, 3}, {2, 8}, {3, 80}, {4, 4}, {5, 2}}),  // Ratio, Attack, Release, Knee, Makeup Gain
            node(kBitcrush, {{1, 8000}, {2, 100}}),  // Rate, Mix
            node(kLowPass, {{0, 3600}, {1, 0.707f}}),  // Cutoff, Q
            node(kComb, {{0, 1000}, {1, 45}, {2, 55}, {3, 28}}),  // Frequency, Resonance, Damping, Mix
        },
        {
            control("Band", 2500, 3800, 3400, 1, 0),  // → Cutoff
            control("Codec", 4, 12, 8, 3, 0),  // → Bits
            control("Squeeze", -30, -6, -16, 2, 0),  // → Threshold
        }));

    catalog.push_back(voice(
        "baritone", "Baritone", "weight without mud",
        {
            node(kHighPass, {{0, 70}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, -3}, {1, -2}}),  // Mix, Quality, Pitch, Formant
            eq({lowShelf(140, 3, 0.7f), bell(350, -1.5f, 1), highShelf(3500, 1.5f, 0.7f)}),
            node(kSaturator, {{1, 0}, {0, 6}, {3, -3}, {2, 40}}),  // Type, Drive, Output, Mix
            node(kCompressor, {{0, -20}, {1, 2}, {2, 10}, {3, 120}, {5, 2}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Drop", -5, -1, -3, 1, 0),  // → Pitch
            control("Chest", -4, 0, -2, 1, 1),  // → Formant
            control("Grit", 0, 100, 40, 3, 2),  // → Mix
        }));

    catalog.push_back(voice(
        "hush", "Hush", "words as breath",
        {
            node(kWhisperizer, {{0, 100}, {1, 60}}),  // Mix, Breath
            node(kBreathAir, {{0, 30}, {2, 40}}),  // Amount, Body
            node(kCompressor, {{0, -26}, {1, 2.5f}, {2, 8}, {3, 110}, {5, 5}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
            node(kReverb, {{0, 12}, {1, 15}, {2, 70}}),  // Mix, Size, Damping
        },
        {
            control("Breath", 20, 100, 60, 0, 1),  // → Breath
            control("Air", 0, 80, 30, 1, 0),  // → Amount
            control("Close", 0, 25, 12, 3, 0),  // → Mix
        }));

    catalog.push_back(voice(
        "wobble", "Wobble", "one too many",
        {
            node(kVibrato, {{0, 4.2f}, {1, 35}, {2, 8}, {3, 100}}),  // Rate, Depth, Shape, Mix
            node(kCompressor, {{0, -20}, {1, 2}, {2, 10}, {3, 120}, {5, 1.5f}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Wobble", 15, 70, 35, 0, 1),  // → Depth
            control("Speed", 0.5f, 8, 4.2f, 0, 0),  // → Rate
            control("Mix", 40, 100, 100, 0, 3),  // → Mix
        }));

    catalog.push_back(voice(
        "rotor", "Rotor", "chop chop",
        {
            node(kVibrato, {{0, 5}, {1, 80}, {2, 95}, {3, 100}}),  // Rate, Depth, Shape, Mix
            node(kCompressor, {{0, -20}, {1, 2}, {2, 10}, {3, 120}, {5, 1.5f}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Chop", 30, 100, 80, 0, 1),  // → Depth
            control("Speed", 0.5f, 8, 5, 0, 0),  // → Rate
            control("Mix", 40, 100, 100, 0, 3),  // → Mix
        }));

    catalog.push_back(voice(
        "void", "Void", "like being lost in the void",
        {
            node(kFlanger, {{0, 0.33146504f}, {1, 100}, {2, 70}, {3, 9.3961f}, {4, 100}}),  // Rate, Depth, Feedback, Manual, Mix
            node(kReverb, {{0, 32.9f}, {1, 29.8f}, {2, 54.9f}, {3, 18}, {4, 180}, {5, 9000}, {6, 100}, {7, 0}, {8, 0}}),  // Mix, Size, Damping, Pre-delay, Low Cut, High Cut, Width, Space, Freeze
            node(kDelay, {{0, 350}, {1, 44}, {2, 30.8f}, {3, 120}, {4, 8000}, {5, 0}, {6, 0}, {7, 120}, {8, 1}, {9, 100}, {10, 0}}),  // Time, Feedback, Mix, Low Cut, High Cut, Ping-Pong, Sync, BPM, Division, Width, Time Mode
            node(kSaturator, {{0, 10.476f}, {1, 2}, {2, 36.7f}, {3, -6.864f}, {4, 0.5f}, {5, 1}}),  // Drive, Type, Mix, Output, Bias, Oversampling
            node(kPitchShifter, {{0, 0}, {1, -3.312f}, {2, 100}, {3, 3}}),  // Pitch, Formant, Mix, Quality
            node(kHarmonizer, {{0, 12}, {1, 7}, {2, 9.672f}, {3, 65}, {4, 100}, {5, 0}, {6, 60}, {7, 100}, {8, 100}}),  // Interval 1, Interval 2, Interval 3, Level 1, Level 2, Level 3, Spread, Humanize, Mix
            node(kChorus, {{0, 5}, {1, 18}, {2, 24.1f}, {3, 14}, {4, 100}, {5, 0}, {6, 156.8f}, {7, 100}, {8, 4.55f}, {9, 57.3f}}),  // Rate, Depth, Mix, Delay, Width, Mode, Focus, Humanize, Voices, Spread
            node(kLimiter, {{0, -1}}),  // Ceiling
        },
        {
            control("Void", 50, 98, 70, 0, 2),  // → Feedback
            control("Lost", 10, 60, 32.9f, 1, 0),  // → Mix
            control("Echoes", 5, 50, 30.8f, 2, 2),  // → Mix
            control("Deep", -8, 0, -3.312f, 4, 1),  // → Formant
        }));
}
