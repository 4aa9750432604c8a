/*
 * Turns a --write request back into its command-line form.
 */
#include "site/HostOptions.h"

std::string WriteRequest::text() const
{
    std::string out = std::to_string(address) + "=";
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A comma goes before every value but the first: address 7 with 1, 2, 3 gives "7=1,2,3".
        out += (i > 0 ? "," : "") + std::to_string(values[i]);
    }
    return out;
}
