/*
 * Builds a bounded JSON value while the text is being parsed, so an oversized list is refused
 * before it is built in full. The parser sends events to a builder, which keeps a stack of open
 * containers; the top of that stack decides whether the next value is stored or only counted. A
 * member name comes before its value and settles that choice for it. An event that returns false
 * stops the parse, with the reason already set.
 */
#include "engine/plugins/kept_list_parse.h"

#include <algorithm>
#include <span>
#include <vector>

namespace {
using Json = nlohmann::json;

constexpr std::array<std::string_view, 4> kTopMembers = {"version", "plugins", "blocked", "files"};

// Any other name gets the stamp members, which is right only because list frames are opened for no
// names but plugins, blocked and files.
std::span<const std::string_view> entryMembers(std::string_view list) {
    if (list == "plugins") return kKeptPluginMembers;
    if (list == "blocked") return kKeptBlockedMembers;
    return kKeptStampMembers;
}

bool takesMember(std::span<const std::string_view> names, const std::string& key) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// Builds the reader's value from the parser's events. Each open container is
// a frame: the top object, one of its lists, an entry of a list, or a value
// passed over (no container), whose contents are only counted.
class KeptListBuilder {
public:
    // Keeps references, and the frames point into out, so both arguments must outlive the parse.
    KeptListBuilder(Json& out, std::string& reason) : out(out), reason(reason) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json::binary(value)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Decides the fate of the value that follows. Inside a passed-over container the null check
    // makes every name unkept, even one such as "path".
    bool key(Json::string_t& name) {
        if (!admit()) return false;
        const Frame& frame = frames.back();
        keyKept = frame.container != nullptr && takesMember(frame.members, name);
        if (keyKept) pendingKey = std::move(name);
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        reason = "the kept list is not JSON";
        return false;
    }

private:
    enum class Role { top, list, entry, passedOver };
    struct Frame {
        Role role;
        Json* container;  // null for a value passed over
        std::span<const std::string_view> members;  // the names an object's reader takes
        std::string listName;
        size_t entries = 0;
    };

    // For {"plugins":[{"uid":"a","x":[1]}]} the frames are top, list and entry; "a" is stored, x
    // is not an entry member, so its array gets a passed-over frame and the 1 is only counted.
    bool open(Json container) {
        if (!admit()) return false;
        if (frames.empty()) {
            const bool object = container.is_object();
            out = std::move(container);
            frames.push_back(object ? Frame{Role::top, &out, kTopMembers, {}} : passedOver());
            return true;
        }
        // Checked before the push and for passed-over containers too, so unknown members cannot
        // nest deeper than the bound.
        if (frames.size() >= kMaxKeptNesting) {
            reason = "the kept list nests deeper than " + std::to_string(kMaxKeptNesting) + " levels";
            return false;
        }
        // A push onto frames may move them all, so this reference must not be used after one.
        Frame& parent = frames.back();
        const bool object = container.is_object();
        if (parent.role == Role::list) {
            if (!countEntry(parent)) return false;
            parent.container->push_back(std::move(container));
            // Stays valid while the entry is open, since the list grows again only after the
            // entry's frame is popped.
            Json* entry = &parent.container->back();
            frames.push_back(object ? Frame{Role::entry, entry, entryMembers(parent.listName), {}} : passedOver());
            return true;
        }
        Json* slot = keptSlot(parent);
        if (slot == nullptr) {
            frames.push_back(passedOver());
            return true;
        }
        // A list is read element by element; any other container only by its kind.
        const bool list = parent.role == Role::top && !object && pendingKey != "version";
        *slot = std::move(container);
        frames.push_back(list ? Frame{Role::list, slot, {}, pendingKey} : passedOver());
        return true;
    }

    // The container was attached to its parent when it opened, so only the frame has to go.
    bool close() {
        frames.pop_back();
        return true;
    }

    bool place(Json value) {
        if (!admit()) return false;
        if (frames.empty()) {
            out = std::move(value);
            return true;
        }
        Frame& parent = frames.back();
        if (parent.role == Role::list) {
            if (!countEntry(parent)) return false;
            parent.container->push_back(std::move(value));
        } else if (Json* slot = keptSlot(parent)) {
            *slot = std::move(value);
        }
        return true;
    }

    // The member's place in a kept object, or null when the value is passed over.
    Json* keptSlot(Frame& parent) {
        if (parent.container == nullptr || !keyKept) return nullptr;
        keyKept = false;
        // A repeated name gets the same place, so its last value wins.
        return &(*parent.container)[pendingKey];
    }

    bool countEntry(Frame& list) {
        // Entry 10000 passes and entry 10001 is refused, whatever its kind.
        if (++list.entries <= kMaxKeptEntries) return true;
        reason = list.listName + " holds more than " + std::to_string(kMaxKeptEntries) + " entries";
        return false;
    }

    // Counts a value or member name.
    bool admit() {
        // Passed-over values and names count too. The bound is 9 for the top object and its
        // members plus 10000 times 23 + 7 + 5, which is 350009.
        if (++values <= kMaxKeptValues) return true;
        reason = "the kept list holds more than " + std::to_string(kMaxKeptValues) + " values";
        return false;
    }

    static Frame passedOver() { return Frame{Role::passedOver, nullptr, {}, {}}; }

    Json& out;
    std::string& reason;
    std::vector<Frame> frames;
    Json::string_t pendingKey;
    size_t values = 0;
    bool keyKept = false;
};
}  // namespace

bool parseKeptList(const std::string& text, Json& out, std::string& reason) {
    // The true refuses text after the JSON value, and the false refuses comments.
    KeptListBuilder builder(out, reason);
    return Json::sax_parse(text, &builder, Json::input_format_t::json, true, false);
}
