#include "shell/close_hint.h"

namespace kestrovia::shell {

void close_hint(host::App&) {
  // Needs the settings store and the notifications:
  //   1. without the store registered, nothing is shown;
  //   2. read kCloseHintKey with the store's JSON read; when the read succeeds, parses and holds the
  //      key (any value, false and null included), stop; every other outcome counts as not shown;
  //   3. show the notice {kCloseHintTitle, kCloseHintBody, no click target, no window, not quiet};
  //   4. write true under kCloseHintKey with the store's one-key write; a failure is logged as a
  //      warning, target kestrovia_lib::close_hint, "close hint: could not remember it was shown: {}".
}

}  // namespace kestrovia::shell
