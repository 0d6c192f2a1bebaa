#include "platform/sim/tool/generator_words.h"

#include <algorithm>

#include "platform/sim/tool/option_values.h"

namespace {

struct GeneratorNumber {
    DecimalRange range;
    double SourceSpec::*value;
};

// A tone the simulated microphones can carry at any of their rates.
const GeneratorNumber kFrequency{{1.0, 20000.0, "a frequency in Hz"}, &SourceSpec::frequency};
const GeneratorNumber kLevel{{0.0, 1.0, "a level"}, &SourceSpec::level};

// The numbers each type takes, in the order they are written.
struct GeneratorType {
    const char* name;
    std::vector<const GeneratorNumber*> numbers;
    const char* allNumbers;  // for refusing a word after the last
};

const std::vector<GeneratorType>& generatorTypes() {
    static const std::vector<GeneratorType> types = {
        {"sine", {&kFrequency, &kLevel}, "a frequency and a level at most"},
        {"voiced", {&kLevel}, "a level at most"},
        {"noise", {&kLevel}, "a level at most"},
        {"silence", {}, "no numbers"},
    };
    return types;
}

const GeneratorType* typeNamed(const std::string& word) {
    const auto& types = generatorTypes();
    auto found = std::find_if(types.begin(), types.end(), [&](const GeneratorType& t) { return word == t.name; });
    return found == types.end() ? nullptr : &*found;
}

}  // namespace

bool namesGenerator(const std::string& word) { return typeNamed(word) != nullptr; }

bool readGeneratorWords(const std::string& what, const std::vector<std::string>& words, SourceSpec& generator,
                        std::ostream& err) {
    const std::string name = words.empty() ? "" : words[0];
    const GeneratorType* type = typeNamed(name);
    if (!type) {
        refuseValue(what, "sine, voiced, noise or silence", name, err);
        return false;
    }
    for (size_t i = 1; i < words.size(); ++i) {
        if (i > type->numbers.size()) {
            refuseValue(what, type->allNumbers, words[i], err);
            return false;
        }
        const GeneratorNumber& number = *type->numbers[i - 1];
        auto value = readDecimal(what, words[i], number.range, err);
        if (!value) return false;
        generator.*number.value = *value;
    }
    generator.type = name;
    return true;
}
