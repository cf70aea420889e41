// Everything a filter built on these base classes needs.
#pragma once

#include "AMThread.h"
#include "ComBase.h"
#include "Factory.h"
#include "Filter.h"
#include "MediaType.h"
#include "MemAllocator.h"
#include "Pin.h"
#include "RefClock.h"
#include "SourceStream.h"
#include "Sync.h"
