/*
 * Cuts a link at its fragment and blanks what follows '=' in each query item.
 */
#include "app/shell.h"

#include <algorithm>

#include "common/text.h"

namespace velor::app {

std::string linkForLog(const std::string& url) {
    // npos is the largest size_t, so min() takes the nearer mark, and a '?' inside the fragment
    // counts as no query.
    size_t q = url.find('?'), hash = url.find('#');
    std::string out = url.substr(0, std::min(q, hash));
    if (q < hash) {
        std::string query = url.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
        char sep = '?';
        for (const auto& item : split(query, '&')) {
            size_t eq = item.find('=');
            out += sep + (eq == std::string::npos ? item : item.substr(0, eq) + "=…");
            sep = '&';
        }
    }
    return quoteText(out);
}

}  // namespace velor::app
