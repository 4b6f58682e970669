// Must not build: the cloud floor includes the chat client's interface, a floor above it.
#include "SkypeApi.h"
