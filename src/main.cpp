// The Vemra-AI desktop client.
#include "config/generated_context.hpp"

int main() {
    // Every setting is built in; the window and its event loop come next.
    const auto context = zavik::config::generated_context();
    (void)context;
    return 0;
}
