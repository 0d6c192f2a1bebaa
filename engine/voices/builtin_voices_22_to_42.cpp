// The built-in voices 22 to 42, "bullhorn" to "wyrm", in catalog order.
#include "engine/voices/builtin_voice_table.h"
#include "engine/voices/builtin_voices.h"

using namespace voice_nodes;

void appendBuiltinVoices22To42(VoiceCatalog& catalog) {
    catalog.push_back(voice(
        "bullhorn", "Bullhorn", "built to be heard",
        {
            node(kLoFiComms, {{0, 500}, {1, 3000}, {3, 60}, {2, 15}, {4, 0}, {5, 100}}),  // Lo, Hi, Drive, Crush, Noise, Mix
            node(kCompressor, {{0, -22}, {1, 8}, {2, 3}, {3, 70}, {5, 5}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
            node(kComb, {{0, 1200}, {1, 55}, {2, 50}, {3, 35}}),  // Frequency, Resonance, Damping, Mix
            node(kLimiter, {{0, -1}}),  // Ceiling
        },
        {
            control("Horn", 800, 2000, 1200, 2, 0),  // → Frequency
            control("Blast", 20, 100, 60, 0, 3),  // → Drive
            control("Squash", -34, -10, -22, 1, 0),  // → Threshold
        }));

    catalog.push_back(voice(
        "dispatch", "Dispatch", "all units respond",
        {
            node(kLoFiComms, {{0, 400}, {1, 2800}, {3, 35}, {2, 30}, {4, 10}, {5, 100}}),  // Lo, Hi, Drive, Crush, Noise, Mix
            node(kGate, {{0, -38}, {5, 6}, {3, 60}, {4, -80}}),  // Threshold, Hysteresis, Release, Range
            node(kEnvKeyedNoise, {{0, 12}, {1, 100}, {2, 2200}, {3, -38}, {6, 30}}),  // Level, Mode, Tone, Threshold, Character
            node(kCompressor, {{0, -18}, {1, 5}, {2, 4}, {3, 80}, {5, 4}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Squelch", -50, -24, -38, 1, 0),  // → Threshold
            control("Static", 0, 40, 12, 2, 0),  // → Level
            control("Band", 2000, 3400, 2800, 0, 1),  // → Hi
        },
        {
            {5, 0.35f, 1, 0},  // smoothed random
            {5, 1.6f, 1, 0},  // smoothed random
        },
        {
            {0, 2, 0, 7, 0, 1, 12},  // → Level
            {1, 2, 2, 500, 0, -1, 2200},  // → Tone
        }));

    catalog.push_back(voice(
        "orbit", "Orbit", "transmission from beyond",
        {
            node(kLoFiComms, {{0, 350}, {1, 3000}, {3, 45}, {2, 25}, {4, 8}, {5, 100}}),  // Lo, Hi, Drive, Crush, Noise, Mix
            node(kFlanger, {{0, 0.15f}, {1, 70}, {2, 35}, {4, 30}}),  // Rate, Depth, Feedback, Mix
            node(kDelay, {{0, 240}, {1, 32}, {2, 22}, {4, 3800}}),  // Time, Feedback, Mix, High Cut
            node(kBreathAir, {{0, 20}, {2, 55}, {6, 40}}),  // Amount, Body, Width
            node(kCompressor, {{0, -20}, {1, 4}, {2, 5}, {3, 90}, {5, 3}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
            node(kReverb, {{0, 28}, {1, 68}, {2, 35}, {3, 45}, {5, 7500}}),  // Mix, Size, Damping, Pre-delay, High Cut
        },
        {
            control("Distance", 8, 45, 28, 5, 0),  // → Mix
            control("Echo", 0, 40, 22, 2, 2),  // → Mix
            control("Shimmer", 0, 60, 30, 1, 4),  // → Mix
        }));

    catalog.push_back(voice(
        "colossus", "Colossus", "something vast wakes",
        {
            node(kHighPass, {{0, 55}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 3}, {0, -7}, {1, -6}}),  // Mix, Quality, Pitch, Formant
            node(kSubHarmonic, {{0, 60}, {2, 90}, {3, 20}}),  // Level, Tone, Growl
            eq({lowShelf(120, 4, 0.7f), bell(2800, 2.5f, 0.9f)}),
            node(kSaturator, {{1, 0}, {0, 10}, {3, -6}, {2, 55}}),  // Type, Drive, Output, Mix
            node(kReverb, {{0, 30}, {1, 75}, {2, 55}, {3, 60}}),  // Mix, Size, Damping, Pre-delay
            node(kCompressor, {{0, -20}, {1, 3}, {2, 10}, {3, 140}, {5, 3}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Enormity", -10, -4, -7, 1, 0),  // → Pitch
            control("Quake", 20, 90, 60, 2, 0),  // → Level
            control("Cavern", 10, 45, 30, 5, 0),  // → Mix
        }));

    catalog.push_back(voice(
        "poltergeist", "Poltergeist", "the room answers back",
        {
            node(kHighPass, {{0, 120}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, 2}, {1, 3}}),  // Mix, Quality, Pitch, Formant
            node(kPhaser, {{0, 0.6f}, {1, 70}, {2, 45}, {4, 45}}),  // Rate, Depth, Feedback, Mix
            node(kDelay, {{0, 160}, {1, 45}, {2, 30}, {4, 5000}}),  // Time, Feedback, Mix, High Cut
            node(kVibrato, {{0, 7}, {1, 25}, {2, 100}, {3, 100}}),  // Rate, Depth, Shape, Mix
            node(kReverb, {{0, 35}, {1, 55}, {2, 20}}),  // Mix, Size, Damping
            node(kCompressor, {{0, -20}, {1, 3}, {2, 8}, {3, 110}, {5, 2.5f}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Fury", 10, 60, 25, 4, 1),  // → Depth
            control("Haunting", 15, 50, 35, 5, 0),  // → Mix
            control("Whispers", 20, 65, 45, 3, 1),  // → Feedback
        }));

    catalog.push_back(voice(
        "overlord", "Overlord", "attention, citizens",
        {
            node(kLoFiComms, {{0, 200}, {1, 5000}, {3, 40}, {2, 10}, {4, 0}, {5, 100}}),  // Lo, Hi, Drive, Crush, Noise, Mix
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, -3}, {1, -3}}),  // Mix, Quality, Pitch, Formant
            node(kComb, {{0, 900}, {1, 42}, {2, 45}, {3, 30}}),  // Frequency, Resonance, Damping, Mix
            node(kCompressor, {{0, -24}, {1, 8}, {2, 3}, {3, 80}, {5, 5}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
            node(kDelay, {{0, 110}, {1, 25}, {2, 25}, {4, 4500}}),  // Time, Feedback, Mix, High Cut
            node(kReverb, {{0, 25}, {1, 70}, {2, 60}, {3, 30}}),  // Mix, Size, Damping, Pre-delay
            node(kLimiter, {{0, -1}}),  // Ceiling
        },
        {
            control("Dominion", 10, 40, 25, 5, 0),  // → Mix
            control("Iron", 10, 50, 30, 2, 3),  // → Mix
            control("Decree", 5, 35, 25, 4, 2),  // → Mix
        }));

    catalog.push_back(voice(
        "gremlin", "Gremlin", "delighted by your problems",
        {
            node(kHighPass, {{0, 150}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, 7}, {1, 7}}),  // Mix, Quality, Pitch, Formant
            node(kVibrato, {{0, 12}, {1, 9}, {2, 10}, {3, 100}}),  // Rate, Depth, Shape, Mix
            eq({bell(3500, 3, 0.9f), highShelf(8000, 2, 0.7f)}),
            node(kSaturator, {{1, 2}, {0, 8}, {3, -4}, {2, 45}}),  // Type, Drive, Output, Mix
            node(kCompressor, {{0, -20}, {1, 2.5f}, {2, 6}, {3, 90}, {5, 2}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Tiny", 4, 10, 7, 1, 1),  // → Formant
            control("Mischief", 4, 16, 9, 2, 1),  // → Depth
            control("Bite", 0, 100, 45, 4, 2),  // → Mix
        }));

    catalog.push_back(voice(
        "frostbite", "Frostbite", "spoken through the storm",
        {
            node(kHighPass, {{0, 100}, {1, 0.707f}}),  // Cutoff, Q
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, -1}, {1, -2}}),  // Mix, Quality, Pitch, Formant
            node(kSampleBed, {{0, 1}, {1, 40}, {2, 55}}),  // Sound, Level, Tone
            node(kEnvKeyedNoise, {{0, 32}, {1, 25}, {2, 700}, {6, 70}, {7, 180}, {5, 500}}),  // Level, Mode, Tone, Character, Width, Release
            node(kChorus, {{0, 0.4f}, {1, 55}, {2, 30}, {4, 80}}),  // Rate, Depth, Mix, Width
            node(kReverb, {{0, 7}, {1, 75}, {2, 95}, {5, 4500}}),  // Mix, Size, Damping, High Cut
            node(kCompressor, {{0, -20}, {1, 2.5f}, {2, 10}, {3, 130}, {5, 3.5f}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Blizzard", 15, 60, 40, 2, 1),  // → Level
            control("Freeze", -4, 0, -2, 1, 1),  // → Formant
            control("Howl", 400, 2000, 700, 3, 2),  // → Tone
        }));

    catalog.push_back(voice(
        "warden", "Warden", "lights out",
        {
            node(kLoFiComms, {{0, 350}, {1, 3600}, {3, 50}, {2, 25}, {4, 3}, {5, 100}}),  // Lo, Hi, Drive, Crush, Noise, Mix
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, -2}, {1, -2}}),  // Mix, Quality, Pitch, Formant
            node(kGate, {{0, -42}, {5, 5}, {3, 50}, {4, -70}}),  // Threshold, Hysteresis, Release, Range
            node(kComb, {{0, 1500}, {1, 50}, {2, 40}, {3, 30}}),  // Frequency, Resonance, Damping, Mix
            node(kDelay, {{0, 190}, {1, 38}, {2, 28}, {4, 3000}}),  // Time, Feedback, Mix, High Cut
            node(kCompressor, {{0, -22}, {1, 7}, {2, 3}, {3, 70}, {5, 5}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
            node(kLimiter, {{0, -1}}),  // Ceiling
        },
        {
            control("Corridor", 10, 40, 28, 4, 2),  // → Mix
            control("Concrete", 10, 50, 30, 3, 3),  // → Mix
            control("Bark", -32, -12, -22, 5, 0),  // → Threshold
        }));

    catalog.push_back(voice(
        "junker", "Junker", "this mic owes me money",
        {
            node(kHighPass, {{0, 250}, {1, 0.707f}}),  // Cutoff, Q
            node(kBitcrush, {{0, 4}, {1, 8000}, {2, 100}}),  // Bits, Rate, Mix
            node(kSaturator, {{1, 2}, {0, 20}, {3, -8}, {2, 85}}),  // Type, Drive, Output, Mix
            node(kGate, {{0, -38}, {1, 0.5f}, {2, 20}, {3, 30}, {4, -80}}),  // Threshold, Attack, Hold, Release, Range
            node(kEnvKeyedNoise, {{0, 32}, {1, 15}, {2, 3500}, {6, 45}, {5, 60}}),  // Level, Mode, Tone, Character, Release
            node(kGainUtility, {{0, -7}}),  // Gain
            node(kLimiter, {{0, -1}}),  // Ceiling
        },
        {
            control("Sputter", -50, -24, -38, 3, 0),  // → Threshold
            control("Grit", 40, 100, 85, 2, 2),  // → Mix
            control("Crackle", 10, 50, 32, 4, 0),  // → Level
        }));

    catalog.push_back(voice(
        "arcade", "Arcade", "insert coin to continue",
        {
            node(kBitcrush, {{0, 5}, {1, 4200}, {2, 100}}),  // Bits, Rate, Mix
            node(kLowPass, {{0, 3800}, {1, 0.9f}}),  // Cutoff, Q
            node(kComb, {{0, 820}, {1, 60}, {2, 35}, {3, 38}}),  // Frequency, Resonance, Damping, Mix
            node(kCompressor, {{0, -20}, {1, 3}, {2, 5}, {3, 90}, {5, 2.5f}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("8-Bit", 40, 100, 100, 0, 2),  // → Mix
            control("Chip", 10, 60, 38, 2, 3),  // → Mix
            control("Speaker", 2200, 8000, 3800, 1, 0),  // → Cutoff
        }));

    catalog.push_back(voice(
        "wireless", "Wireless", "coming to you live from 1943",
        {
            node(kHighPass, {{0, 380}, {1, 0.8f}}),  // Cutoff, Q
            node(kLowPass, {{0, 2800}, {1, 0.9f}}),  // Cutoff, Q
            node(kSaturator, {{1, 1}, {0, 12}, {3, -5}, {2, 60}}),  // Type, Drive, Output, Mix
            node(kVibrato, {{0, 1.3f}, {1, 6}, {2, 0}, {3, 100}}),  // Rate, Depth, Shape, Mix
            node(kComb, {{0, 520}, {1, 35}, {2, 55}, {3, 20}}),  // Frequency, Resonance, Damping, Mix
            node(kAmbient, {{0, 6}, {1, 18}, {2, 40}, {3, 55}, {4, 0.2f}, {7, 8000}}),  // Type, Level, Tone, Motion, Rate, High Cut
            node(kCompressor, {{0, -22}, {1, 4}, {2, 6}, {3, 100}, {5, 3.5f}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Static", 8, 40, 18, 5, 1),  // → Level
            control("Fidelity", 2200, 4200, 2800, 1, 0),  // → Cutoff
            control("Glow", 20, 100, 60, 2, 2),  // → Mix
            control("Warp", 0, 20, 6, 3, 1),  // → Depth
        }));

    catalog.push_back(voice(
        "cavern", "Cavern", "the dark has acoustics",
        {
            node(kReverb, {{0, 35}, {1, 85}, {2, 70}, {3, 40}, {4, 200}, {5, 4500}}),  // Mix, Size, Damping, Pre-delay, Low Cut, High Cut
            node(kDelay, {{0, 420}, {1, 30}, {2, 15}, {4, 2500}}),  // Time, Feedback, Mix, High Cut
            eq({bell(2800, 2, 0.9f)}),
        },
        {
            control("Depth", 15, 50, 35, 0, 0),  // → Mix
            control("Echo", 0, 30, 15, 1, 2),  // → Mix
            control("Gloom", 30, 90, 70, 0, 2),  // → Damping
        }));

    catalog.push_back(voice(
        "sanctum", "Sanctum", "speak as if heaven is listening",
        {
            node(kHighPass, {{0, 150}, {1, 0.707f}}),  // Cutoff, Q
            node(kReverb, {{0, 38}, {1, 90}, {2, 25}, {3, 80}, {5, 12000}, {4, 150}}),  // Mix, Size, Damping, Pre-delay, High Cut, Low Cut
            node(kChorus, {{0, 0.2f}, {1, 30}, {2, 15}, {4, 90}}),  // Rate, Depth, Mix, Width
        },
        {
            control("Vastness", 15, 55, 38, 1, 0),  // → Mix
            control("Light", 6000, 16000, 12000, 1, 5),  // → High Cut
            control("Choir", 0, 40, 15, 2, 2),  // → Mix
        }));

    catalog.push_back(voice(
        "canyon", "Canyon", "the wall answers twice",
        {
            node(kDelay, {{0, 520}, {1, 45}, {2, 30}, {4, 3000}, {5, 1}}),  // Time, Feedback, Mix, High Cut, Ping-Pong
            node(kReverb, {{0, 15}, {1, 70}, {2, 60}}),  // Mix, Size, Damping
            node(kHighPass, {{0, 120}, {1, 0.707f}}),  // Cutoff, Q
        },
        {
            control("Distance", 250, 900, 520, 0, 0),  // → Time
            control("Returns", 20, 65, 45, 0, 1),  // → Feedback
            control("Open Air", 5, 30, 15, 1, 0),  // → Mix
        }));

    catalog.push_back(voice(
        "depths", "Depths", "pressure at every side",
        {
            node(kLowPass, {{0, 800}, {1, 0.9f}}),  // Cutoff, Q
            node(kLowPass, {{0, 1100}, {1, 0.8f}}),  // Cutoff, Q
            node(kChorus, {{0, 0.15f}, {1, 70}, {2, 45}, {4, 90}}),  // Rate, Depth, Mix, Width
            node(kReverb, {{0, 30}, {1, 60}, {2, 85}, {5, 3000}}),  // Mix, Size, Damping, High Cut
            node(kSubHarmonic, {{0, 30}, {2, 70}}),  // Level, Tone
            node(kCompressor, {{0, -22}, {1, 2.5f}, {2, 12}, {3, 150}, {5, 3}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Current", 30, 100, 70, 2, 1),  // → Depth
            control("Pressure", 10, 60, 30, 4, 0),  // → Level
            control("Murk", 10, 45, 30, 3, 0),  // → Mix
        }));

    catalog.push_back(voice(
        "jammed", "Jammed", "try to finish a sentence",
        {
            node(kDelay, {{0, 180}, {1, 55}, {2, 45}, {4, 5000}}),  // Time, Feedback, Mix, High Cut
            node(kGate, {{0, -35}, {1, 0.5f}, {3, 40}, {4, -60}}),  // Threshold, Attack, Release, Range
            node(kBitcrush, {{0, 10}, {1, 16000}, {2, 40}}),  // Bits, Rate, Mix
            node(kCompressor, {{0, -20}, {1, 3}, {2, 5}, {3, 90}, {5, 2}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Trip", 20, 70, 45, 0, 2),  // → Mix
            control("Stumble", 30, 70, 55, 0, 1),  // → Feedback
            control("Fray", 0, 60, 40, 2, 2),  // → Mix
        }));

    catalog.push_back(voice(
        "toon", "Toon", "physics are a suggestion",
        {
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, 5}, {1, 3}}),  // Mix, Quality, Pitch, Formant
            node(kVibrato, {{0, 6}, {1, 15}, {2, 0}, {3, 100}}),  // Rate, Depth, Shape, Mix
            eq({bell(3200, 2.5f, 0.9f), highShelf(7000, 2, 0.7f)}),
            node(kTransientShaper, {{0, 60}, {1, -15}}),  // Attack, Sustain
            node(kCompressor, {{0, -20}, {1, 2.5f}, {2, 8}, {3, 90}, {5, 2}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Boing", 5, 30, 15, 1, 1),  // → Depth
            control("Zany", 2, 8, 5, 0, 0),  // → Pitch
            control("Snap", 0, 100, 60, 3, 0),  // → Attack
        }));

    catalog.push_back(voice(
        "shambler", "Shambler", "still coming",
        {
            node(kPitchShifter, {{2, 100}, {3, 0}, {0, -3}, {1, -2}}),  // Mix, Quality, Pitch, Formant
            node(kMonster, {{0, 30}, {1, 60}, {2, 55}, {3, 28}}),  // Sub, Grit, Growl, Rate
            node(kSaturator, {{1, 1}, {0, 8}, {3, -4}, {2, 40}}),  // Type, Drive, Output, Mix
            node(kVibrato, {{0, 1.6f}, {1, 30}, {2, 40}, {3, 100}}),  // Rate, Depth, Shape, Mix
            eq({bell(2800, 2.5f, 0.9f)}),
            node(kCompressor, {{0, -20}, {1, 3}, {2, 8}, {3, 110}, {5, 2.5f}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Rot", 30, 90, 60, 1, 1),  // → Grit
            control("Lurch", 15, 60, 30, 3, 1),  // → Depth
            control("Hunger", 30, 80, 55, 1, 2),  // → Growl
        }));

    catalog.push_back(voice(
        "brute", "Brute", "the shield-wall holds",
        {
            node(kPitchShifter, {{2, 100}, {3, 3}, {0, -4}, {1, -3}}),  // Mix, Quality, Pitch, Formant
            node(kMonster, {{0, 70}, {1, 70}, {2, 20}, {3, 40}}),  // Sub, Grit, Growl, Rate
            eq({lowShelf(150, 3, 0.7f), bell(2800, 3, 0.9f)}),
            node(kGainUtility, {{0, -8}}),  // Gain
            node(kLimiter, {{0, -1}}),  // Ceiling
        },
        {
            control("Bulk", -7, -2, -4, 0, 0),  // → Pitch
            control("Fury", 40, 95, 70, 1, 1),  // → Grit
            control("Dread", 40, 95, 70, 1, 0),  // → Sub
        }));

    catalog.push_back(voice(
        "wyrm", "Wyrm", "you woke something old",
        {
            node(kPitchShifter, {{2, 100}, {3, 3}, {0, -5}, {1, -4}}),  // Mix, Quality, Pitch, Formant
            node(kSubHarmonic, {{0, 55}, {1, 45}, {2, 80}, {3, 40}}),  // Level, Octave2, Tone, Growl
            node(kMonster, {{0, 0}, {1, 25}, {2, 50}, {3, 22}}),  // Sub, Grit, Growl, Rate
            node(kAmbient, {{0, 0}, {1, 20}, {6, 70}, {3, 50}, {4, 0.08f}, {7, 2000}}),  // Type, Level, Character, Motion, Rate, High Cut
            node(kReverb, {{0, 30}, {1, 88}, {2, 50}, {3, 70}, {4, 150}}),  // Mix, Size, Damping, Pre-delay, Low Cut
            node(kCompressor, {{0, -20}, {1, 3}, {2, 10}, {3, 140}, {5, 3}}),  // Threshold, Ratio, Attack, Release, Makeup Gain
        },
        {
            control("Eons", -8, -3, -5, 0, 0),  // → Pitch
            control("Furnace", 25, 85, 55, 1, 0),  // → Level
            control("Lair", 10, 45, 30, 4, 0),  // → Mix
        }));
}
