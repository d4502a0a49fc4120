#include "protocol/wipe.h"

#include <openssl/crypto.h>

namespace tessaly::protocol {

void wipeBytes(void* data, std::size_t size) {
    if (data && size > 0)
        OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) {
    // Up to the capacity: a string that shrank keeps its older, longer content behind its end.
    text.resize(text.capacity());
    wipeBytes(text.data(), text.size());
    text.clear();
}

void wipe(Bytes& bytes) {
    bytes.resize(bytes.capacity());
    wipeBytes(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(Json& document) {
    if (document.is_string()) {
        wipe(document.get_ref<std::string&>());
    } else if (document.is_structured()) {
        for (Json& child : document)
            wipe(child);
    }
    document = nullptr;
}

} // namespace tessaly::protocol
