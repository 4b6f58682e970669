// Must not build: the lowest floor includes a header of the database floor above it.
#include "sqliteDb.h"
