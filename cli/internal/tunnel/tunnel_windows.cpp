#include "tunnel/tunnel.hpp"

namespace gorva::tunnel {

// Nothing is run to remove a tunnel on Windows, so who runs it does not matter.
Host ThisHost() { return {System::Windows, false}; }

}  // namespace gorva::tunnel
