// The Vemra-AI desktop client.
#include "config/generated_context.hpp"

int main() {
    auto context = zavik::config::generated_context();
    (void)context;
    return 0;
}
