#include <gtest/gtest.h>

#include "qvx/remote/answer_head.h"
#include "qvx/remote/remote_url.h"

using namespace tarnwick::qvx;

TEST(AnswerHead, RejectsMalformedRanges) {
    for (const std::string range : {"", "bytes", "bytes 0-1", "bytes 0-1/*", "bytes */2", "bytes -1/2", "bytes 0-1/2 ,",
                                    "bytes 1-0/2", "bytes 0-2/2", "bytes 0x0-1/2", "items 0-1/2",
                                    "bytes 0-1/9223372036854775808", "bytes 0-1/18446744073709551618"}) {
        AnswerHead head;
        head.add("Content-Range: " + range + "\r\n");
        EXPECT_FALSE(head.begin) << range;
    }
}

// As that of a redirect, or of a proxy.
TEST(AnswerHead, ForgetsTheHeadOfAnEarlierAnswer) {
    AnswerHead head;
    for (const char* line : {"HTTP/1.1 302 Found\r\n", "ETag: \"1\"\r\n", "Content-Range: bytes 5-6/7\r\n", "\r\n",
                             "HTTP/1.1 206 Partial Content\r\n", "last-modified: today\r\n"})
        head.add(line);
    EXPECT_FALSE(head.begin);
    EXPECT_EQ(head.object.tag + head.object.modified, "today");
    head.add("CONTENT-RANGE:bytes 5-6/9223372036854775807");
    EXPECT_EQ(head.begin, 5U);
}

TEST(ObjectState, SeesAChangedObject) {
    const ObjectState state{7, "\"1\"", "today"};
    EXPECT_TRUE(state.isSame({7, "\"1\"", "yesterday"}));
    EXPECT_TRUE((ObjectState{7, "", "today"}.isSame({7, "", "today"})));
    for (const ObjectState& other : {ObjectState{8, "\"1\"", "today"}, {7, "\"2\"", "today"}, {7, "", "today"}})
        EXPECT_FALSE(state.isSame(other));
    EXPECT_FALSE((ObjectState{7, "", "today"}.isSame({7, "", "yesterday"})));
}

TEST(RemoteUrl, PrintsNoSecret) {
    for (const auto& [url, printed] : std::initializer_list<std::pair<const char*, const char*>>{
             {"https://host/a%20b?signature=1#part", "https://host/a%20b"},
             {"HTTPS://user:pass@word@host:1/a@b?c", "HTTPS://host:1/a@b"},
             {"https://user:pass@host", "https://host"},
             {"https://?pass@host", "https://"},
             {"https://user:pa/ss@host/a", "https://"},
             {"https://user:pa?ss@host/a", "https://"},
             {"https://[::1]:1/a?b", "https://[::1]:1/a"},
             {"https://#", "https://"},
             {"https://", "https://"}}) {
        EXPECT_TRUE(isUrl(url));
        EXPECT_EQ(printableUrl(url), printed);
    }
    EXPECT_EQ(withoutSecrets(" no  command https://user:pass@host/a?b http://c#d "),
              " no  command https://host/a http://c ");
    EXPECT_FALSE(isUrl("https:/host") || isUrl("./https://host") || isSecureUrl("http://host"));
}
