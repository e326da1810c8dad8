#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace Platform
{

class CDeviceHandle;

enum class CompletionKind
{
    Read,  // a bulk read of an associated handle ended
    Write, // a bulk write of an associated handle ended
    Posted // Post() was called
};

struct Completion
{
    std::uintptr_t key = 0; // the key the handle was associated with, or the one given to Post
    CompletionKind kind = CompletionKind::Posted;
    int error = 0;         // 0, or why the transfer failed (see CDeviceHandle)
    std::size_t bytes = 0; // bytes read into the read's buffer, or written
};

// Where the transfers of device handles report their end. Every read and write started on an
// associated handle produces exactly one completion, whether it succeeds, fails, is cancelled or
// ends because its handle closes; transfers refused at once by ReadAsync / WriteAsync produce
// none. Completions of one handle arrive in the order in which the transfers ended.
//
// Associate is called on the thread that owns the handle; completions are queued by the
// platform's driver thread (and by ReadAsync itself when data was already waiting); Get and Post
// may be called from any thread. The queue may be destroyed before the handles associated with
// it: their later completions are then discarded.
//
// With a handler set, completions are not left for Get: the thread that ends a transfer hands it
// to the handler itself, so that no other thread has to be woken for it. That is the platform's
// driver thread, or the thread inside ReadAsync (data was waiting) or Cancel (on Windows: the
// thread of the queue's I/O completion port, which takes every end); no lock of a handle
// is held then, but the handler must not close a handle or destroy the queue. Completions still
// reach the handler one at a time and in the order in which the transfers ended; those that end
// inside Close, or when a write or an I/O control finds the device gone, reach it with the next
// completion handed on, or when the handler is replaced.
class CCompletionQueue
{
public:
    // Throws std::bad_alloc only.
    CCompletionQueue();
    ~CCompletionQueue();
    CCompletionQueue(const CCompletionQueue&) = delete;
    CCompletionQueue& operator=(const CCompletionQueue&) = delete;

    // From now on the handle's reads and writes complete here with this key. A handle is
    // associated once: EINVAL for a second association or for a handle opened for a query,
    // EBADF for a closed one.
    int Associate(CDeviceHandle& handle, std::uintptr_t key);

    // Blocks without time limit until a completion is queued, and takes the oldest one.
    Completion Get();

    // Queues a completion of kind Posted with the key, so that a thread blocked in Get wakes.
    void Post(std::uintptr_t key);

    // Sets the handler (see above); an empty one returns to queuing for Get. Once it returns, the
    // previous handler is not running and is not called again. Not from inside the handler.
    using Handler = std::function<void(const Completion&)>;
    void SetHandler(Handler handler);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace Platform
