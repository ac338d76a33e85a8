/*
 * Feeds small JSON texts to StreamdexIndex::get_image_downloads and checks which entry it picks or
 * how it refuses. The entry is chosen by its datatype, and its path and update stamp are returned.
 * Refusals come in two kinds: fixed messages for a wrong top level or no matching entry, and the
 * JSON library's errors for the rest.
 */
#include <kestrovia/streamdex/streamdex_index.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kv = kestrovia;

namespace
{
kv::StreamdexIndex read(const char* text)
{
    return kv::StreamdexIndex::get_image_downloads(QByteArray{text});
}

TEST(StreamdexIndex, findsTheFirstImageDownloadsEntry)
{
    // The ids entry is passed over by its datatype. The search ends at the first match, so neither
    // the later entry nor the number 42, which is no object, does harm.
    const auto index = read(R"({"format": "index:1.0", "index": {
        "com.example:products": {"datatype": "image-ids", "path": "streams/v1/ids.json"},
        "com.example:downloads": {"datatype": "image-downloads", "updated": "Mon, 01 Jan 2024",
                                  "path": "streams/v1/com.example:download.json"},
        "com.example:later": {"datatype": "image-downloads", "path": "streams/v1/later.json"},
        "broken-but-never-looked-at": 42}})");
    EXPECT_EQ(index.manifest_path, "streams/v1/com.example:download.json");
    EXPECT_EQ(index.updated_at, "Mon, 01 Jan 2024");
}

TEST(StreamdexIndex, missingPathAndStampAreEmpty)
{
    // Only the datatype is required of a matching entry.
    const auto index = read(R"({"index": {"a": {"datatype": "image-downloads"}}})");
    EXPECT_EQ(index.manifest_path, "");
    EXPECT_EQ(index.updated_at, "");
}

TEST(StreamdexIndex, refusesIndexesWithoutImageDownloads)
{
    struct Case
    {
        const char* text;
        const char* message; // null: the JSON library's own error
    };
    for (const auto& [text, message] : {
             Case{R"([{"index": {}}])", "invalid index object"},
             Case{R"("index")", "invalid index object"},
             Case{R"({"index": {}})", "no image-downloads entry found"},
             Case{R"({"index": {"a": {"datatype": "image-ids"}, "b": {}}})",
                  "no image-downloads entry found"},
             Case{R"({"streams": {}})", nullptr},
             Case{R"({"index": []})", nullptr},
             Case{R"({"index": {"a": "not an object"}})", nullptr},
             Case{R"({"index": {"a": {"datatype": 7}}})", nullptr},
             Case{R"({"index": {"a": {"datatype": "image-downloads", "path": 7}}})", nullptr},
             Case{R"({"index": )", nullptr},
         })
    {
        try
        {
            read(text);
            ADD_FAILURE() << "accepted " << text;
        }
        catch (const std::exception& e)
        {
            // Library messages are not pinned; such a row only must not pass for an index without
            // a match.
            if (message)
                EXPECT_STREQ(e.what(), message) << text;
            else
                EXPECT_STRNE(e.what(), "no image-downloads entry found") << text;
        }
    }
}
} // namespace
