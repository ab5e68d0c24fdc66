// The signed feed: its trailer and signature, and the strict walk.
#include "feed/feed.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/base64.h"
#include "common/text.h"
#include "buildinfo/settings.h"
#include "tests/support/release_maker.h"

namespace velor {
namespace {

using test::signFeed;

// Checks the two stages a signed feed goes through: verifyAppcastFeed checks the trailer and
// returns the signed bytes in front of it, and decodeUpdateFeed walks such bytes into an
// UpdateFeed. The mutation tables take the feed built by releaseFeedXML, change one spot and
// compare the result with the exact error text, so a reworded error needs a new expectation here.
// The edits are spelled with these prefixes and with literal text of the sample release, so they
// must follow what releaseFeedXML writes. The element and attribute allow lists are also called
// directly at the end.
const std::string F = feednames::kUpdaterPrefix;
const std::string P = feednames::kProductPrefix;
const std::string kMarker = feednames::kSignatureMarker;

// The raw key bytes, not their base64 form: 32 of them, which is why dropping the first one gives
// the 31-byte case below.
std::string key() { return test::testUpdatePublicKey(); }

// Replaces the first occurrence of from, failing the test when it is missing.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in a
    // function that returns a string. When the text is missing, the input comes back unchanged and
    // the test is already marked as failed.
    EXPECT_NE(at, std::string::npos) << "no \"" << from << "\" in the feed";
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// The trailer of a signed part with each line given.
std::string trailer(std::string_view signedPart, const std::string& open, const std::string& sig,
                    const std::string& len, const std::string& close) {
    // Plain joining: nothing is added between the parts, so each argument brings its own line end,
    // and an empty close gives a trailer that never ends.
    return std::string(signedPart) + open + sig + len + close;
}

TEST(UpdateFeedKey, TheTestBuildLinksThePublicHalfOfTheTestKey) {
    // The build holds the key as base64 text, so it is decoded before it is compared with the raw
    // bytes. If the two differed, feeds signed by the test key would not verify under the key
    // linked into the test build.
    auto linked = base64Decode(build::updatePublicKey);
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, key());
}

TEST(VerifyAppcastFeed, ReturnsTheSignedPart) {
    std::string xml = test::releaseFeedXML(test::sampleRelease());
    auto got = verifyAppcastFeed(signFeed(xml), key());
    ASSERT_TRUE(got) << got.error().message;
    // The signed part is the input byte for byte, without the trailer and with its own final line
    // end untouched.
    EXPECT_EQ(*got, xml);
}

TEST(VerifyAppcastFeed, EveryMutationHasItsText) {
    const std::string xml = test::releaseFeedXML(test::sampleRelease());
    const std::string good = signFeed(xml);
    // The same pieces signFeed puts together, rebuilt by hand so that a case can spoil one line
    // and keep the others correct. The signature covers xml alone, so the trailer's spacing can
    // change without making it invalid.
    const std::string sig = base64Encode(test::testUpdateSign(xml));
    const std::string len = std::to_string(xml.size());
    const std::string open = "<!-- " + kMarker + ":\n";
    const std::string sigLine = "edSignature: " + sig + "\n";
    const std::string lenLine = "length: " + len + "\n";

    std::string exact;  // a signed feed of exactly the size limit
    {
        // The padding goes inside an XML comment after the document, so the feed can grow to any
        // size without a change to its elements.
        std::string base = xml + "<!--";
        std::string tail = "-->\n";
        // The length field grows with the padding: settle on the padding that fits.
        size_t pad = 0;
        // Each pass signs with the current padding, then corrects it by the bytes still missing.
        // If the first pass has a 4-digit length and the second a 7-digit one, the second feed is
        // 3 bytes too long; the unsigned difference wraps, and adding it takes 3 off pad. The next
        // pass then fits.
        for (int i = 0; i < 4; ++i) {
            exact = signFeed(base + std::string(pad, 'x') + tail);
            pad += kMaxFeedBytes - exact.size();
        }
        // Checks the feed built in the last pass; the correction made after it is not used.
        // Without an exact fit, the pair of cases at the limit and one byte over it would not test
        // the boundary.
        ASSERT_EQ(exact.size(), kMaxFeedBytes);
    }
    // The right size for a key, so the case gets past the key length check and fails at the
    // signature itself.
    std::string otherKey(32, '\x01');

    // The rows follow the stages of the check, each with its own text: unusable input or key, no
    // marker, a malformed trailer, a wrong length, a signature that does not match. A 64-byte
    // signature is 88 base64 characters ending in two padding signs, so cutting 2 removes just the
    // padding; 63 bytes encode without padding, so only the decoded size is wrong. The changed
    // letter in the signed part takes two bytes before and after, so the length still agrees and
    // the signature has to catch it.
    struct Case {
        const char* name;
        std::string data;
        std::string key;
        const char* want;  // nullptr: verifies
    } cases[] = {
        {"as made", good, key(), nullptr},
        {"exactly the size limit", exact, key(), nullptr},
        {"one byte over the limit", exact + " ", key(), "неверный подписанный список обновлений"},
        {"empty", "", key(), "неверный подписанный список обновлений"},
        {"not UTF-8", replaced(good, "Велор", "\xff\xfe"), key(), "неверный подписанный список обновлений"},
        {"key of 31 bytes", good, key().substr(1), "неверный подписанный список обновлений"},
        {"no trailer", xml, key(), "список обновлений не подписан"},
        {"another marker", replaced(good, kMarker + ":", "otherMarker:"), key(), "список обновлений не подписан"},
        {"lines ending in CR LF", trailer(xml, "<!-- " + kMarker + ":\r\n", "edSignature: " + sig + "\r\n",
                                          "length: " + len + "\r\n", "-->\r\n"),
         key(), nullptr},
        {"blank lines and spaces that end with a line feed",
         trailer(xml, "<!-- " + kMarker + ": \t\n\f\n", sigLine, "length: " + len + "  \n", "-->"), key(), nullptr},
        {"length with leading zeros", trailer(xml, open, sigLine, "length: 000" + len + "\n", "-->\n"), key(), nullptr},
        {"marker inside the signed part", signFeed(xml + "<!-- " + kMarker + ": not this one -->\n"), key(), nullptr},
        {"a second comment after the trailer", good + "<!-- x -->\n", key(), "повреждена подпись списка обновлений"},
        {"text after the trailer", good + "x", key(), "повреждена подпись списка обновлений"},
        {"no line end after the marker", trailer(xml, "<!-- " + kMarker + ": ", sigLine, lenLine, "-->\n"), key(),
         "повреждена подпись списка обновлений"},
        {"a space before edSignature", trailer(xml, open, " " + sigLine, lenLine, "-->\n"), key(),
         "повреждена подпись списка обновлений"},
        {"vertical tab is no trailer space", trailer(xml, open, "edSignature: " + sig + "\v\n", lenLine, "-->\n"),
         key(), "повреждена подпись списка обновлений"},
        {"no-break space is no trailer space",
         trailer(xml, open, "edSignature: " + sig + "\xc2\xa0\n", lenLine, "-->\n"), key(),
         "повреждена подпись списка обновлений"},
        {"two spaces after edSignature:", trailer(xml, open, "edSignature:  " + sig + "\n", lenLine, "-->\n"), key(),
         "повреждена подпись списка обновлений"},
        {"signature outside the alphabet", trailer(xml, open, "edSignature: " + sig + "-\n", lenLine, "-->\n"), key(),
         "повреждена подпись списка обновлений"},
        {"empty signature", trailer(xml, open, "edSignature: \n", lenLine, "-->\n"), key(),
         "повреждена подпись списка обновлений"},
        {"signed length", trailer(xml, open, sigLine, "length: +" + len + "\n", "-->\n"), key(),
         "повреждена подпись списка обновлений"},
        {"no closing", trailer(xml, open, sigLine, lenLine, ""), key(), "повреждена подпись списка обновлений"},
        {"length one short", trailer(xml, open, sigLine, "length: " + std::to_string(xml.size() - 1) + "\n", "-->\n"),
         key(), "неверная длина подписанного списка"},
        {"length past every offset", trailer(xml, open, sigLine, "length: 99999999999999999999999\n", "-->\n"), key(),
         "неверная длина подписанного списка"},
        {"signature without its padding",
         trailer(xml, open, "edSignature: " + sig.substr(0, sig.size() - 2) + "\n", lenLine, "-->\n"), key(),
         "подпись списка обновлений не подтверждена"},
        {"signature of 63 bytes",
         trailer(xml, open, "edSignature: " + base64Encode(test::testUpdateSign(xml).substr(1)) + "\n", lenLine,
                 "-->\n"),
         key(), "подпись списка обновлений не подтверждена"},
        {"signed part changed", replaced(good, "Исправления", "Исправлениа"), key(),
         "подпись списка обновлений не подтверждена"},
        {"another key", good, otherKey, "подпись списка обновлений не подтверждена"},
    };
    // The checks in the loop are EXPECTs, so one failing row does not hide the rows after it;
    // c.name tells them apart.
    for (const auto& c : cases) {
        auto got = verifyAppcastFeed(c.data, c.key);
        if (!c.want) {
            // Googletest evaluates the streamed message only when the check fails, so error() is
            // not called on a result that holds a value.
            EXPECT_TRUE(got) << c.name << ": " << got.error().message;
            if (got) {
                // Rows differ in their signed part, so this asks only that the result be a prefix
                // of the input; the exact bytes are compared in the tests around this one.
                EXPECT_TRUE(startsWith(c.data, *got)) << c.name;
            }
        } else {
            EXPECT_FALSE(got) << c.name;
            if (!got) {
                EXPECT_EQ(got.error().message, c.want) << c.name;
            }
        }
    }
}

TEST(VerifyAppcastFeed, OnlyTheLastMarkerStartsTheTrailer) {
    // The signed part itself ends in a complete comment with the marker. A search from the front
    // would stop there and cut the signed part short, so the result must still contain this
    // comment.
    std::string xml = test::releaseFeedXML(test::sampleRelease()) + "<!-- " + kMarker + ": -->\n";
    auto got = verifyAppcastFeed(signFeed(xml), key());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, xml);
}

TEST(VerifyAppcastFeed, AnEmptySignedPartVerifiesAndThenWalksToNothing) {
    // The input is not empty here: it is a trailer alone, with a signed length of 0. That differs
    // from the empty input in the table above, which is refused before any signature is looked at.
    auto got = verifyAppcastFeed(signFeed(""), key());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "");
    UpdateFeed feed;
    Status st = decodeUpdateFeed(*got, feed);
    // A valid signature says nothing about the content, so the caller still has to handle a
    // failure from the walk: without a root element there is no feed.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "пустой список");
}

TEST(DecodeUpdateFeed, FillsTheRecords) {
    auto r = test::sampleRelease();
    // A second delta, from version 11, next to the one from version 12 that the sample already
    // has; it shows that deltas are collected in document order.
    r.archives.push_back(test::makeArchive("delta", 300, 3, 11));
    UpdateFeed feed;
    Status st = decodeUpdateFeed(test::releaseFeedXML(r), feed);
    ASSERT_TRUE(st) << st.error().message;
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's argument. The same holds for the other braced
    // values passed to the macros below.
    EXPECT_EQ(feed.XMLName, (UpdateName{"", "rss"}));
    // ASSERT, because the next line indexes the vector and would read past its end if the item
    // were missing.
    ASSERT_EQ(feed.Items.size(), 1u);
    const auto& item = feed.Items[0];
    EXPECT_EQ(item.Version, "13");
    EXPECT_EQ(item.ShortVersion, "0.1.8");
    EXPECT_EQ(item.Protocol, 10);
    EXPECT_EQ(item.Description, "Исправления");
    EXPECT_EQ(item.Notes, "");
    // The full archive stands directly in the item and has an empty From; the archives under
    // deltas name the version they start from.
    EXPECT_EQ(item.Enclosure, (UpdateEnclosure{r.archives[0].loopbackURL(), 4096, r.archives[0].signature, ""}));
    ASSERT_EQ(item.Deltas.Enclosures.size(), 2u);
    EXPECT_EQ(item.Deltas.Enclosures[0], (UpdateEnclosure{r.archives[1].loopbackURL(), 512, r.archives[1].signature, "12"}));
    EXPECT_EQ(item.Deltas.Enclosures[1].From, "11");
}

TEST(DecodeUpdateFeed, AChannelWithoutItemsHasNone) {
    auto r = test::sampleRelease();
    // With this decision releaseFeedXML writes a channel that has no item. That is a valid feed
    // with nothing in it, unlike a document without a root, which is an error.
    r.decision = "current";
    UpdateFeed feed;
    // A leftover item from an earlier use of the same record: the walk must clear it, or a feed
    // without items would seem to offer one.
    feed.Items.emplace_back();
    Status st = decodeUpdateFeed(test::releaseFeedXML(r), feed);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(feed.Items.empty());
}

TEST(DecodeUpdateFeed, EveryMutationHasItsText) {
    const std::string xml = test::releaseFeedXML(test::sampleRelease());
    // Includes the indentation and line end, so the markup inserted by inItem lands on a line of
    // its own as the first child of the item.
    const std::string item = "    <item>\n";
    const std::string desc = "<description " + F + ":format=\"plain-text\">Исправления</description>";
    // Matches the whole element, because 0.1.8 also occurs in the item's title and replacing the
    // bare number could change the wrong text.
    const std::string shortV = "<" + F + ":shortVersionString>0.1.8</" + F + ":shortVersionString>";
    auto withShort = [&](const std::string& text) {
        return replaced(xml, shortV, "<" + F + ":shortVersionString>" + text + "</" + F + ":shortVersionString>");
    };
    auto inItem = [&](const std::string& markup) { return replaced(xml, item, item + markup + "\n"); };
    std::string cyr32, cyr33;
    // Each letter is two bytes in UTF-8, so 32 letters are 64 bytes and 33 are 66. Both are far
    // below the 128-byte limit, which shows that the limit of 32 counts characters; the row with
    // 129 digits tests the byte limit, which has its own text.
    for (int i = 0; i < 32; ++i) cyr32 += "ж";
    cyr33 = cyr32 + "ж";

    struct Case {
        const char* name;
        std::string raw;
        const char* want;  // nullptr: passes
    } cases[] = {
        {"as made", xml, nullptr},
        {"lowercase utf-8 declared", replaced(xml, "UTF-8", "utf-8"), nullptr},
        {"no declaration", xml.substr(xml.find('\n') + 1), nullptr},
        {"a comment inside the item", inItem("<!-- note -->"), nullptr},
        {"two enclosures in the deltas",
         replaced(xml, "</" + F + ":deltas>", "<enclosure url=\"u\" length=\"1\"/></" + F + ":deltas>"), nullptr},
        {"short version of 32 Cyrillic letters", withShort(cyr32), nullptr},
        {"short version split by a comment", withShort("0.1<!-- -->.8"), nullptr},
        {"document type", "<!DOCTYPE rss>\n" + xml.substr(xml.find('\n') + 1), "директивы списка запрещены"},
        {"entity declaration", replaced(xml, "<rss", "<!DOCTYPE rss [<!ENTITY e \"x\">]>\n<rss"),
         "директивы списка запрещены"},
        {"CDATA section", inItem("<title><![CDATA[x]]></title>"), "директивы списка запрещены"},
        {"processing instruction", inItem("<?render fast?>"), "инструкции списка запрещены"},
        {"a second root", xml + "<rss version=\"2.0\"/>", "повторный список"},
        {"unknown element", inItem("<link>x</link>"), "поле списка не поддерживается"},
        {"release notes link", inItem("<" + F + ":releaseNotesLink>x</" + F + ":releaseNotesLink>"),
         "поле списка не поддерживается"},
        {"another root", "<feed/>", "поле списка не поддерживается"},
        {"item outside the channel", replaced(xml, "<channel>", "<item/><channel>"), "поле списка не поддерживается"},
        {"version in the product namespace",
         replaced(xml, "<" + F + ":version>13</" + F + ":version>", "<" + P + ":version>13</" + P + ":version>"),
         "поле списка не поддерживается"},
        {"enclosure under pubDate",
         replaced(xml, "</pubDate>", "<enclosure/></pubDate>"), "поле списка не поддерживается"},
        {"default namespace on rss", replaced(xml, "<rss ", "<rss xmlns=\"urn:x\" "), "атрибут списка не поддерживается"},
        {"another prefix on rss", replaced(xml, "<rss ", "<rss xmlns:x=\"urn:x\" "), "атрибут списка не поддерживается"},
        {"the updater prefix bound elsewhere",
         replaced(xml, std::string("xmlns:") + F + "=\"" + feednames::kUpdaterNamespace + "\"",
                  std::string("xmlns:") + F + "=\"" + feednames::kUpdaterNamespace + "/\""),
         "атрибут списка не поддерживается"},
        {"a declaration on the channel",
         replaced(xml, "<channel>", std::string("<channel xmlns:") + P + "=\"" + feednames::kProductNamespace + "\">"),
         "атрибут списка не поддерживается"},
        {"rss version 2.1", replaced(xml, "version=\"2.0\"", "version=\"2.1\""), "атрибут списка не поддерживается"},
        {"an attribute on the channel", replaced(xml, "<channel>", "<channel id=\"1\">"),
         "атрибут списка не поддерживается"},
        {"an attribute on the item", replaced(xml, "<item>", "<item id=\"1\">"), "атрибут списка не поддерживается"},
        {"description format html", replaced(xml, "plain-text", "html"), "атрибут списка не поддерживается"},
        {"enclosure type", replaced(xml, "application/octet-stream", "text/html"), "атрибут списка не поддерживается"},
        {"xml:lang on the title", replaced(xml, "<title>Велор</title>", "<title xml:lang=\"ru\">Велор</title>"),
         "атрибут списка не поддерживается"},
        {"two items", replaced(xml, "  </channel>", "    <item></item>\n  </channel>"), "повторное поле списка"},
        {"two channel titles", replaced(xml, "<title>Велор</title>", "<title>Велор</title><title>x</title>"),
         "повторное поле списка"},
        {"two deltas", replaced(xml, "    </item>", "<" + F + ":deltas/></item>"), "повторное поле списка"},
        {"short version over 128 bytes", withShort(std::string(129, '1')), "слишком длинная краткая версия выпуска"},
        {"short version of 33 letters", withShort(cyr33), "неверная краткая версия выпуска"},
        {"empty short version", withShort(""), "неверная краткая версия выпуска"},
        {"short version with a tab", withShort("0.1&#9;8"), "неверная краткая версия выпуска"},
        {"short version with DEL", withShort("0.1\x7f"), "неверная краткая версия выпуска"},
        {"short version with an address", withShort("see://x"), "неверная краткая версия выпуска"},
        {"title with an address", replaced(xml, "Велор 0.1.8", "https://example.com"),
         "описание должно содержать обычный текст"},
        {"title with an escaped <", replaced(xml, "Велор 0.1.8", "a &lt;b"), "описание должно содержать обычный текст"},
        {"description with an address split by a reference", replaced(xml, ">Исправления<", ">http:&#47;/x<"),
         "описание должно содержать обычный текст"},
        {"channel description with >", replaced(xml, "<title>Велор</title>", "<description>a &gt; b</description>"),
         "описание должно содержать обычный текст"},
        {"nothing", "", "пустой список"},
        {"only a comment", "<!-- x -->", "пустой список"},
        {"two enclosures directly in the item", replaced(xml, "<" + F + ":deltas>", "<enclosure url=\"u\"/><" + F + ":deltas>"),
         "два вложения в одном выпуске"},
        {"length not a number", replaced(xml, "length=\"4096\"", "length=\"4k\""), "неверная длина вложения списка"},
        {"protocol not a number", replaced(xml, ">10</" + P, ">ten</" + P), "неверный протокол выпуска"},
    };
    for (const auto& c : cases) {
        // A new record for each row, so items found after a failure can only come from this walk.
        UpdateFeed feed;
        Status st = decodeUpdateFeed(c.raw, feed);
        if (!c.want) {
            EXPECT_TRUE(st) << c.name << ": " << st.error().message;
        } else {
            EXPECT_FALSE(st) << c.name;
            if (!st) {
                EXPECT_EQ(st.error().message, c.want) << c.name;
            }
            // Some rows fail deep inside the item, such as the bad enclosure length, when part of
            // the record has already been read. The caller must still see no items.
            EXPECT_TRUE(feed.Items.empty()) << c.name << ": no partial result";
        }
    }
}

TEST(DecodeUpdateFeed, TokenizerErrorsComeUnchanged) {
    const std::string xml = test::releaseFeedXML(test::sampleRelease());
    // These inputs are not well-formed XML or declare another encoding, so the parser stops before
    // the feed's own rules can answer. Only a fragment of each message is compared, since the rest
    // is the parser's wording. Cutting the last 7 bytes takes away the end of the document, so the
    // root is never closed.
    struct Case {
        const char* name;
        std::string raw;
        const char* contains;
    } cases[] = {
        {"another encoding declared", replaced(xml, "UTF-8", "ISO-8859-1"), "encoding \"ISO-8859-1\""},
        {"unclosed element", xml.substr(0, xml.size() - 7), "XML syntax error"},
        {"mismatched end tag", replaced(xml, "</channel>", "</chanel>"), "mismatched tag"},
        {"an entity that is not predefined", replaced(xml, "Исправления", "&nbsp;"), "undefined entity"},
        {"a repeated attribute", replaced(xml, "<rss ", "<rss version=\"2.0\" "), "duplicate attribute"},
        {"an unbound prefix", replaced(xml, "<channel>", "<channel><x:title/>"), "unbound prefix"},
    };
    for (const auto& c : cases) {
        UpdateFeed feed;
        Status st = decodeUpdateFeed(c.raw, feed);
        // ASSERT, because the next line calls error(), which needs a failed status.
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().message.find(c.contains), std::string::npos) << c.name << ": " << st.error().message;
    }
}

TEST(UpdateAllowLists, NamesAreComparedByNamespace) {
    // The empty name stands for the parent of the root element, so asking with it tells which
    // roots are allowed.
    const UpdateName none;
    const UpdateName rss{"", "rss"}, item{"", "item"}, deltas{feednames::kUpdaterNamespace, "deltas"};
    const UpdateName enclosure{"", "enclosure"};
    EXPECT_TRUE(updateElementAllowed(none, rss));
    // Nearly every accepted name is followed by the same local name in another namespace, which
    // must be refused. Comparing local names alone, or the prefix as written, would let these
    // through.
    EXPECT_FALSE(updateElementAllowed(none, (UpdateName{"urn:x", "rss"})));
    EXPECT_TRUE(updateElementAllowed(deltas, enclosure));
    EXPECT_FALSE(updateElementAllowed((UpdateName{"urn:x", "deltas"}), enclosure));
    EXPECT_TRUE(updateElementAllowed(item, (UpdateName{feednames::kProductNamespace, "helperProtocol"})));
    EXPECT_FALSE(updateElementAllowed(item, (UpdateName{feednames::kUpdaterNamespace, "helperProtocol"})));
    // The last argument is the attribute's value. For edSignature an arbitrary x is accepted here,
    // whereas format is refused with a value such as html, as the table above shows.
    EXPECT_TRUE(updateAttributeAllowed(enclosure, (UpdateName{feednames::kUpdaterNamespace, "edSignature"}), "x"));
    EXPECT_FALSE(updateAttributeAllowed(enclosure, (UpdateName{"", "edSignature"}), "x"));
    // The attribute and its value are both right here; the element is what fails, since a
    // description in another namespace is not the feed's description.
    EXPECT_FALSE(updateAttributeAllowed((UpdateName{"urn:x", "description"}),
                                        (UpdateName{feednames::kUpdaterNamespace, "format"}), "plain-text"));
}

}  // namespace
}  // namespace velor
