/*
 * Turns an XML property list into JSON by letting expat call a Reader for each tag and piece of
 * text. Open dicts and arrays wait on a stack; a finished value goes through place into the
 * innermost one, or becomes the top value. The first error stays in the Reader and makes the later
 * tag callbacks do nothing, and parsePlist reports it once expat is done.
 */
#include "sim/plist.h"

#include <expat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velor::sim {

using nlohmann::json;

namespace {

// 32 open containers are accepted, the 33rd is refused.
constexpr size_t kMaxDepth = 32;

struct Reader {
    // Open containers, innermost last; a dict's pending key beside it.
    struct Frame {
        json value;
        std::string key;
        bool haveKey = false;
    };
    std::vector<Frame> stack;
    std::optional<json> top;
    std::string text;      // character data of the element being read
    std::string element;   // the leaf element being read ("key", "string", "integer")
    bool inPlist = false;
    std::string error;

    void place(json v) {
        if (!error.empty()) return;
        if (stack.empty()) {
            if (top) error = "more than one top-level value";
            top = std::move(v);
            return;
        }
        Frame& f = stack.back();
        if (f.value.is_array()) {
            f.value.push_back(std::move(v));
        } else if (!f.haveKey) {
            error = "a dict value without its key";
        } else {
            // A key that occurs twice keeps its last value.
            f.value[f.key] = std::move(v);
            f.haveKey = false;
        }
    }

    void start(const std::string& name) {
        if (!error.empty()) return;
        // Non-empty only while a key, string or integer is open; these hold text alone.
        if (!element.empty()) {
            error = "element inside <" + element + ">";
            return;
        }
        if (name == "plist") {
            inPlist = true;
        } else if (!inPlist) {
            error = "not a property list";
        } else if (name == "dict" || name == "array") {
            if (stack.size() >= kMaxDepth) {
                error = "nested too deeply";
                return;
            }
            stack.push_back({name == "dict" ? json::object() : json::array(), "", false});
        } else if (name == "key" || name == "string" || name == "integer") {
            element = name;
            text.clear();
        } else if (name == "true" || name == "false") {
            // Placed at the start tag, since a boolean has no text to wait for; end ignores its
            // closing tag.
            place(name == "true");
        } else {
            error = "<" + name + "> is not simulated";
        }
    }

    void end(const std::string& name) {
        if (!error.empty()) return;
        if (name == "dict" || name == "array") {
            // The stack cannot be empty here: expat refuses mismatched tags, and a container that
            // was not pushed has left an error behind.
            Frame f = std::move(stack.back());
            stack.pop_back();
            if (f.haveKey) {
                error = "a dict key without its value";
                return;
            }
            place(std::move(f.value));
        } else if (name == "key") {
            element.clear();
            // A second key before the first has its value is refused here as well.
            if (stack.empty() || !stack.back().value.is_object() || stack.back().haveKey) {
                error = "a key outside a dict";
                return;
            }
            stack.back().key = text;
            stack.back().haveKey = true;
        } else if (name == "string") {
            element.clear();
            place(text);
        } else if (name == "integer") {
            element.clear();
            try {
                size_t used = 0;
                long long v = std::stoll(text, &used);
                // stoll stops at the first character after the digits: for "12ab" used is 2 of 4,
                // so the text is refused. Empty and overflowing numbers throw from stoll itself.
                if (used != text.size()) throw std::invalid_argument(text);
                place(v);
            } catch (const std::exception&) {
                error = "not an integer: " + text;
            }
        }
    }
};

}  // namespace

Result<json> parsePlist(std::string_view xml) {
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!parser) return fail("property list: no parser");
    Reader r;
    XML_SetUserData(parser.get(), &r);
    XML_SetElementHandler(
        parser.get(), [](void* d, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(d)->start(name); },
        [](void* d, const XML_Char* name) { static_cast<Reader*>(d)->end(name); });
    XML_SetCharacterDataHandler(parser.get(), [](void* d, const XML_Char* s, int len) {
        auto* r = static_cast<Reader*>(d);
        // expat may hand over one text in several pieces, hence the append; white space between
        // tags is dropped.
        if (!r->element.empty()) r->text.append(s, static_cast<size_t>(len));
    });
    // The whole text goes in one final call, so unclosed tags are an error.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK)
        return fail(std::string("property list: ") + XML_ErrorString(XML_GetErrorCode(parser.get())));
    if (!r.error.empty()) return fail("property list: " + r.error);
    if (!r.top) return fail("property list: no value");
    return *r.top;
}

}  // namespace velor::sim
