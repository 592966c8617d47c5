#pragma once
// Whether output goes to a person: progress is shown on standard error only when it does.

namespace murmel::platform {

bool stderr_is_terminal();

}  // namespace murmel::platform
