#pragma once

#include "platform/common/CompletionHandOver.h"

namespace Platform
{

// The part of a completion queue that handles keep alive, so that a handle may outlive its queue.
// On Linux that is the hand-over alone: the platform's driver thread and the libusb thread push.
struct CCompletionQueue::Shared : CCompletionHandOver
{
};

} // namespace Platform
