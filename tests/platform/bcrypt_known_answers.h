#pragma once

// Fixed bcrypt answers, produced once with libxcrypt and kept here so that every implementation
// (and every later libxcrypt) is held to them. Qt-free: the Windows build check uses them too.

#include <array>
#include <string_view>

namespace tessaly::test {

struct BcryptKnownAnswer {
    const char* name;
    std::string_view password; // UTF-8
    std::string_view hash;
};

inline constexpr std::array<BcryptKnownAnswer, 5> bcryptKnownAnswers{{
    {"empty password", "", "$2b$04$o7Qt4STJzHf5Qdp0nlngReNKYkMGgxrtRTOsdqWx5X/d2N5MtApHK"},
    {"2a", "Vault password", "$2a$05$ImHOzz.v4XNBD4svqr0ace0Y8Ktq6v1fa9CuWXAVnaYi76HdksKr2"},
    {"2y and UTF-8", "Passw\xc3\xb6rter f\xc3\xbcr Tresore \xe2\x80\x94 \xc3\x9f",
     "$2y$06$16LbL9mHHSQhBAKZVAU4h.VaUwvCha5RlVTNwouQngYjXwLtfJgv6"},
    {"72 bytes", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "$2b$04$w.TcSEni7IW1B6sSdsAfFeXK8jh6BTr/C59qXqi/U9SPVaN5qICZq"},
    {"spaces, cost 7", " spaces inside ", "$2b$07$i5yHyMbq59Egjoqr5JUX1OBX5WqL/5kI7ada1MQdSmFU9Erd1UsWe"},
}};

} // namespace tessaly::test
