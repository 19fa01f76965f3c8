// One start of the launcher, from the environment to a started browser.
#pragma once

namespace vimo {

void runLaunchSequence();

}  // namespace vimo
