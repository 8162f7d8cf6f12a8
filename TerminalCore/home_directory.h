// Home directories and the expansion of a leading tilde in a path, as profiles use them.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The current user's home directory: HOME when it is set and not empty, otherwise the
// password database's entry; "/" when neither gives one.
std::string homeDirectory();

// "~" and "~/rest" become the current user's home (followed by "/rest"); "~name" and
// "~name/rest" the home of user `name`. A path without a leading tilde, or naming a user the
// system does not know, is returned unchanged.
std::string expandTilde(std::string_view path);

}  // namespace vesk
