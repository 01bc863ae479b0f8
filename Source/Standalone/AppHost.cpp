/*
 * Defines the process-wide engine pointer, null until an engine is set.
 */
#include "Standalone/AppHost.h"

AppHost* AppHost::current = nullptr;
