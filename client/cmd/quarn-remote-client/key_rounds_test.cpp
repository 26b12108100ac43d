// Every process of this suite derives PIN and offline-password keys with few
// rounds: its settings, lock, list and window tests set and try them often,
// and each try at the real count takes most of a second on a slow machine.
// The tests that start the built program with a PIN set write it at the real
// count, which the program uses.
#include "internal/lanaccess/gate_test_util.h"
#include "internal/viewerpin/pin_test_util.h"

namespace quarn::remote_client {
namespace {

viewerpin::PinRounds few_pin_rounds{viewerpin::kTestIterations};
lanaccess::PasswordRounds few_password_rounds{lanaccess::kTestIterations};

}  // namespace
}  // namespace quarn::remote_client
