// MD5 digest (RFC 1321) as lower-case hex, for the hashed results of sqllogictest files.
#pragma once

#include <string>
#include <string_view>

namespace pelmora_sql {

class Md5 {
public:
    Md5();
    void update(std::string_view bytes);
    [[nodiscard]] std::string hex_digest();

private:
    void block(const unsigned char* p);
    unsigned int a_, b_, c_, d_;
    unsigned long long length_ = 0;
    unsigned char buffer_[64];
    size_t used_ = 0;
};

}  // namespace pelmora_sql
