/*
 * Orders names by plain byte comparison, so case counts: negative, zero or positive.
 */
#include <string_view>

#include "platform/variable_names.h"

namespace tandel::platform {

int compare_variable_names(std::string_view a, std::string_view b) { return a.compare(b); }

}  // namespace tandel::platform
