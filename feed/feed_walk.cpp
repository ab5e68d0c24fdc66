// The strict walk over a feed's signed part, on expat with namespace
// processing. Expat reports namespace declarations as events of their own
// before the element's start, so they are judged there by the attribute
// allow-list. Character data comes in pieces (split at references and line
// ends); a piece here is all the text between two pieces of markup.
#include <expat.h>

#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include "common/text.h"
#include "feed/feed.h"

namespace velor {

namespace {

constexpr char kSeparator = '\x01';  // no XML character, so it cannot occur in a URI
// The two limits agree: 32 code points of at most 4 bytes each are 128 bytes. The byte limit
// bounds the text while it is gathered; the code points are counted once, at the end tag.
constexpr size_t kMaxShortVersionBytes = 128;
constexpr size_t kMaxShortVersionChars = 32;

UpdateName bare(const char* local) { return {"", local}; }
UpdateName updater(const char* local) { return {feednames::kUpdaterNamespace, local}; }
UpdateName product(const char* local) { return {feednames::kProductNamespace, local}; }
UpdateName xmlns(const char* prefix) { return {feednames::kXMLNSNamespace, prefix}; }

// Expat hands over a namespaced name as URI, separator, local name, and a name without a namespace
// as the local name alone, which gives an empty Space.
UpdateName splitName(const XML_Char* raw) {
    std::string_view s(raw);
    size_t sep = s.rfind(kSeparator);
    if (sep == std::string_view::npos) return {"", std::string(s)};
    return {std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

// raw[at] opens a start tag: "<" and a name's first character.
bool startsElement(std::string_view raw, XML_Index at) {
    // Expat's index can be negative when it has no position, so the bounds are tested before raw
    // is read.
    if (at < 0 || static_cast<size_t>(at) + 1 >= raw.size() || raw[at] != '<') return false;
    unsigned char c = static_cast<unsigned char>(raw[at + 1]);
    // End tags, comments and instructions have "/", "!" or "?" here and do not count. Bytes from
    // 0x80 up begin a non-ASCII name.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

// Expat has already resolved references, so "&lt;b&gt;" in the feed arrives as "<b>" and is found
// here too.
bool hasMarkupText(std::string_view s) {
    return s.find('<') != std::string_view::npos || s.find('>') != std::string_view::npos ||
           s.find("://") != std::string_view::npos;
}

// Signed decimal after surrounding white space; empty is 0.
bool parseFeedInteger(std::string_view s, int64_t& out) {
    std::string t = trimSpace(s);
    if (t.empty()) {
        out = 0;
        return true;
    }
    const char* b = t.data();
    const char* e = b + t.size();
    // from_chars accepts a minus but no plus, so the plus is skipped by hand, and "+-5" has to be
    // refused explicitly. A value past 64 bits fails through ec and trailing characters through p
    // != e; in the latter case out has already been written, so callers must go by the result.
    bool plus = *b == '+';
    if (plus) ++b;
    if (b == e || (plus && *b == '-')) return false;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e;
}

// One pass over one feed; the counters and paths are not reset, so each parse needs a new Walk.
// Expat's callbacks check the structure and fill feed_ as they go. A structural failure goes to
// failure_ and stops the parser, while a bad value goes to decodeError_ and lets the walk go on,
// so a structural failure found later is the one reported.
class Walk {
public:
    explicit Walk(UpdateFeed& out) : out_(out) {}

    Status run(std::string_view raw) {
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS("UTF-8", kSeparator),
                                                                            XML_ParserFree);
        if (!parser) return fail("xml: out of memory");
        // Borrowed from the unique_ptr, so p_ is usable only while run is active; stop() needs it
        // from inside the callbacks.
        p_ = parser.get();
        XML_SetUserData(p_, this);
        XML_SetXmlDeclHandler(p_, onXMLDecl);
        XML_SetStartDoctypeDeclHandler(p_, onDoctype);
        XML_SetStartCdataSectionHandler(p_, onCdata);
        XML_SetProcessingInstructionHandler(p_, onInstruction);
        XML_SetCommentHandler(p_, onComment);
        XML_SetNamespaceDeclHandler(p_, onNamespace, nullptr);
        XML_SetElementHandler(p_, onStart, onEnd);
        XML_SetCharacterDataHandler(p_, onText);
        XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);

        // The whole text goes in as one final buffer. The cast to int holds because
        // decodeUpdateFeed limits the size first.
        bool parsed = XML_Parse(p_, raw.data(), static_cast<int>(raw.size()), XML_TRUE) == XML_STATUS_OK;
        // Stopping the parser makes XML_Parse fail as well, so this must come before the parser's
        // error code is looked at, or the walk's own message would be lost.
        if (failure_) return fail(*failure_);
        if (!parsed) {
            // Expat stops at a second root and at the end of a document without
            // one (it says the same of a root left open); those are the walk's
            // own findings.
            XML_Error code = XML_GetErrorCode(p_);
            if (code == XML_ERROR_NO_ELEMENTS && roots_ == 0) return fail("пустой список");
            if (code == XML_ERROR_JUNK_AFTER_DOC_ELEMENT && startsElement(raw, XML_GetCurrentByteIndex(p_)))
                return fail("повторный список");
            return fail("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(p_)) + ": " +
                        XML_ErrorString(code));
        }
        if (roots_ != 1) return fail("пустой список");
        // Value errors count only once the whole text has proved well-formed and allowed.
        if (decodeError_) return fail(*decodeError_);
        out_ = std::move(feed_);
        return {};
    }

private:
    // --- expat's entry points ---
    static Walk& of(void* u) { return *static_cast<Walk*>(u); }
    static void onXMLDecl(void* u, const XML_Char*, const XML_Char* encoding, int) {
        // The parser reads UTF-8 whatever the declaration says, so it is refused here.
        if (encoding && lower(encoding) != "utf-8")
            of(u).stop(std::string("xml: encoding \"") + encoding + "\" declared, only UTF-8 is read");
    }
    static void onDoctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        // Text before the directive is judged first. Since stop() keeps the first reason, a fault
        // in that text is reported rather than the directive.
        of(u).markup();
        of(u).stop("директивы списка запрещены");
    }
    static void onCdata(void* u) {
        of(u).markup();
        of(u).stop("директивы списка запрещены");
    }
    static void onInstruction(void* u, const XML_Char* target, const XML_Char*) {
        of(u).markup();
        if (std::string_view(target) != "xml") of(u).stop("инструкции списка запрещены");
    }
    static void onComment(void* u, const XML_Char*) { of(u).markup(); }
    static void onNamespace(void* u, const XML_Char* prefix, const XML_Char* uri) {
        Walk& w = of(u);
        w.markup();
        // Held until the start event of the element that carries the declaration. A null prefix is
        // a default declaration and a null uri removes one; both become empty strings.
        w.pendingNS_.emplace_back(xmlns(prefix ? prefix : ""), uri ? uri : "");
    }
    static void onStart(void* u, const XML_Char* name, const XML_Char** atts) {
        Walk& w = of(u);
        w.markup();
        w.start(splitName(name), atts);
    }
    static void onEnd(void* u, const XML_Char*) {
        Walk& w = of(u);
        w.markup();
        w.end();
    }
    static void onText(void* u, const XML_Char* s, int len) {
        Walk& w = of(u);
        // Expat may still deliver some callbacks after it is told to stop, which is why the
        // handlers test failure_ before they change anything.
        if (!w.failure_) w.text_.append(s, static_cast<size_t>(len));
    }

    void stop(std::string why) {
        if (failure_) return;
        failure_ = std::move(why);
        XML_StopParser(p_, XML_FALSE);
    }

    // Every piece of markup ends the text gathered since the previous one.
    void markup() {
        // Callers run this before they push or pop stack_, so the top of the stack is still the
        // element the text stands in.
        if (failure_ || text_.empty()) return;
        std::string piece = std::move(text_);
        text_.clear();
        if (stack_.empty()) return;  // outside the root: not examined
        const UpdateName& top = stack_.back();
        if (top == updater("shortVersionString")) {
            // The sum is tested before appending, so shortVersion_ never grows past the limit,
            // even when comments split the text into many pieces.
            if (shortVersion_.size() + piece.size() > kMaxShortVersionBytes)
                return stop("слишком длинная краткая версия выпуска");
            shortVersion_ += piece;
        }
        if ((top.Local == "description" || top.Local == "title") && hasMarkupText(piece))
            return stop("описание должно содержать обычный текст");
        // Pieces are joined, so a value interrupted by a comment is still stored whole. With
        // field_ null the text has been checked but is not kept.
        if (field_) *field_ += piece;
    }

    void start(UpdateName name, const XML_Char** atts) {
        // Taken over even after a failure, so that declarations cannot carry over to the next
        // element.
        auto ns = std::move(pendingNS_);
        pendingNS_.clear();
        if (failure_) return;
        UpdateName parent;
        if (stack_.empty()) {
            if (roots_ > 0) return stop("повторный список");
            ++roots_;
        } else {
            parent = stack_.back();
        }
        // Declarations are judged first: a default one also moves the element
        // itself into its namespace, and it is the declaration that is refused.
        for (const auto& [decl, uri] : ns)
            if (!updateAttributeAllowed(name, decl, uri)) return stop("атрибут списка не поддерживается");
        if (!updateElementAllowed(parent, name)) return stop("поле списка не поддерживается");
        if (name == updater("shortVersionString")) shortVersion_.clear();

        // Declarations and ordinary attributes share one list, so the duplicate test and the
        // allow-list cover both.
        std::vector<std::pair<UpdateName, std::string>> attributes = std::move(ns);
        for (const XML_Char** a = atts; *a; a += 2) attributes.emplace_back(splitName(a[0]), a[1]);
        for (size_t i = 0; i < attributes.size(); ++i) {
            for (size_t j = 0; j < i; ++j)
                if (attributes[j].first == attributes[i].first) return stop("атрибут списка не поддерживается");
            if (!updateAttributeAllowed(name, attributes[i].first, attributes[i].second))
                return stop("атрибут списка не поддерживается");
        }

        // Pushed before the checks below, so the depth includes this element (a 13th level is
        // refused) and record() sees rss at size 1, channel at 2, item at 3 and an item's fields
        // at 4.
        stack_.push_back(name);
        if (stack_.size() > kMaxFeedDepth) return stop("слишком глубокий список");
        std::string path;
        for (const auto& n : stack_) path += "/" + n.Space + ":" + n.Local;
        // Paths look like "/:rss/:channel/:item/:title" and are counted over the whole document,
        // with no position in them. A second item under the channel is therefore refused just like
        // a second title inside one. Enclosures are exempt because deltas may hold several;
        // record() limits those directly under an item.
        if (++paths_[path] > 1 && name.Local != "enclosure") return stop("повторное поле списка");
        record(parent, name, attributes);
    }

    void end() {
        if (failure_ || stack_.empty()) return;
        if (stack_.back() == updater("shortVersionString")) {
            // shortVersion_ holds all pieces of the element, so the rules apply to the full value.
            // An empty element fails here, since no text was ever gathered, and so do tabs and
            // line breaks, which count as control characters.
            const std::string& v = shortVersion_;
            bool control = false;
            for (unsigned char c : v)
                if (c < 0x20 || c == 0x7f) control = true;
            if (v.empty() || utf8Count(v) > kMaxShortVersionChars || hasMarkupText(v) || control)
                return stop("неверная краткая версия выпуска");
        }
        // Parsed at the end tag because only then is the text complete. field_ points at
        // protocolText_ only after record() has found an open item, so Items.back() exists. An
        // empty element gives 0.
        if (field_ == &protocolText_ && !parseFeedInteger(protocolText_, feed_.Items.back().Protocol))
            decodeFailed("неверный протокол выпуска");
        stack_.pop_back();
        // Text that follows a closed child must not be added to the child's field. Clearing the
        // pointer also means it never outlives a reallocation of Items.
        field_ = nullptr;
    }

    // --- the records ---
    void decodeFailed(std::string why) {
        // Keeps the first value error and does not stop the parser; run() reports it at the end.
        if (!decodeError_) decodeError_ = std::move(why);
    }

    void enclosureFrom(const std::vector<std::pair<UpdateName, std::string>>& attributes, UpdateEnclosure& e) {
        // Attributes that are absent leave the defaults, an empty string or length 0. The type
        // attribute was judged by the allow-list and is not stored.
        for (const auto& [n, v] : attributes) {
            if (n == bare("url")) e.URL = v;
            if (n == bare("length") && !parseFeedInteger(v, e.Length)) decodeFailed("неверная длина вложения списка");
            if (n == updater("edSignature")) e.Signature = v;
            if (n == updater("deltaFrom")) e.From = v;
        }
    }

    void record(const UpdateName& parent, const UpdateName& name,
                const std::vector<std::pair<UpdateName, std::string>>& attributes) {
        field_ = nullptr;
        if (stack_.size() == 1) {
            feed_.XMLName = name;
            return;
        }
        // A new record begins, and with it a new count of direct enclosures.
        if (name == bare("item") && stack_.size() == 3) {
            feed_.Items.emplace_back();
            directEnclosures_ = 0;
            return;
        }
        // Fields directly under the channel, such as its title and description, sit at depth 3;
        // they are checked like the others but not recorded.
        if (feed_.Items.empty() || stack_.size() < 4 || stack_[2] != bare("item")) return;
        UpdateFeedItem& item = feed_.Items.back();
        if (name == bare("enclosure") && parent == bare("item")) {
            // The item record holds one enclosure; a second one would be dropped unseen.
            if (++directEnclosures_ > 1) decodeFailed("два вложения в одном выпуске");
            enclosureFrom(attributes, item.Enclosure);
        } else if (name == bare("enclosure")) {
            item.Deltas.Enclosures.emplace_back();
            enclosureFrom(attributes, item.Deltas.Enclosures.back());
        } else if (name == updater("version")) {
            field_ = &item.Version;
        } else if (name == updater("shortVersionString")) {
            field_ = &item.ShortVersion;
        } else if (name == bare("description")) {
            field_ = &item.Description;
        } else if (name == product("helperProtocol")) {
            // The number is gathered as text and converted in end(); clearing it first keeps out
            // digits from an earlier element.
            protocolText_.clear();
            field_ = &protocolText_;
        }
    }
    UpdateFeed& out_;
    XML_Parser p_ = nullptr;
    std::optional<std::string> failure_;
    std::optional<std::string> decodeError_;
    std::vector<UpdateName> stack_;
    std::vector<std::pair<UpdateName, std::string>> pendingNS_;
    std::map<std::string, int> paths_;
    int roots_ = 0;
    std::string text_;
    std::string shortVersion_;
    // Where markup() puts the text of the open element: a string of the current item,
    // protocolText_, or null for text that is not kept.
    std::string* field_ = nullptr;
    std::string protocolText_;
    int directEnclosures_ = 0;
    UpdateFeed feed_;
};

}  // namespace

bool updateElementAllowed(const UpdateName& parent, const UpdateName& name) {
    // A parent on the walk's stack has passed this same check, and rss, channel and item are
    // allowed only without a namespace, so its local name is enough. Names not listed,
    // updater:releaseNotesLink among them, are refused.
    const std::string& p = parent.Local;
    if (name == bare("rss")) return parent == UpdateName{};
    if (name == bare("channel")) return p == "rss";
    if (name == bare("item")) return p == "channel";
    if (name == bare("title") || name == bare("description")) return p == "channel" || p == "item";
    if (name == bare("enclosure")) return p == "item" || parent == updater("deltas");
    if (name == bare("pubDate") || name == updater("version") || name == updater("shortVersionString") ||
        name == updater("deltas") || name == product("helperProtocol"))
        return p == "item";
    return false;
}

bool updateAttributeAllowed(const UpdateName& element, const UpdateName& attribute, std::string_view value) {
    // Namespaces can be declared only on rss, and prefix and URI must both match: xmlns:updater
    // with another URI is refused, and so is the right URI under another prefix.
    if (element == bare("rss")) {
        if (attribute == bare("version")) return value == "2.0";
        if (attribute == xmlns(feednames::kUpdaterPrefix)) return value == feednames::kUpdaterNamespace;
        if (attribute == xmlns(feednames::kProductPrefix)) return value == feednames::kProductNamespace;
        return false;
    }
    if (element == bare("description")) return attribute == updater("format") && value == "plain-text";
    if (element == bare("enclosure")) {
        if (attribute == bare("type")) return value == "application/octet-stream";
        // These values pass as they are; only the length is parsed later, in enclosureFrom.
        // Elements not named in this function may carry no attributes.
        return attribute == bare("url") || attribute == bare("length") || attribute == updater("edSignature") ||
               attribute == updater("deltaFrom");
    }
    return false;
}

Status decodeUpdateFeed(std::string_view raw, UpdateFeed& out) {
    // Expat takes an int length; a signed feed is far smaller.
    if (raw.size() > kMaxFeedBytes) return fail("неверный подписанный список обновлений");
    UpdateFeed feed;
    // The walk fills a local feed, so out keeps its old contents when any check fails.
    Walk walk(feed);
    Status st = walk.run(raw);
    if (!st) return st;
    out = std::move(feed);
    return {};
}

}  // namespace velor
