/*
 * Carries control requests, bulk transfers and events between callers and a device, over a Unix
 * socket that keeps datagram borders, or passes the calls to a USB device object. Open connects,
 * waits for the device's hello and registers with the shared driver thread, which then calls
 * OnReady to send what is queued and to dispatch what arrives. Callers and that thread share the
 * state under the connection's mutex, and answers are matched to requests by tag. Fail ends a
 * broken connection and Close an unwanted one; both finish what is pending through CancelLocked.
 * Completion handlers run through Hand, after the mutex is released.
 */
#include "platform/DeviceHandle.h"

#include "platform/linux/CompletionSink.h"
#include "platform/linux/DeviceNode.h"
#include "platform/linux/DriverThread.h"
#include "platform/linux/GoneNodes.h"
#include "platform/linux/HostConnection.h"
#include "platform/linux/UsbDevice.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Platform
{

using namespace Linux;

namespace
{

// Bulk transfers that may wait for reads; a device that sends more is flooding the host.
constexpr std::size_t kMaxWaitingBulkIn = 256;
// Datagrams taken from one connection before the driver thread turns to the others.
constexpr int kReceiveBurst = 64;

// The three errors by which a socket tells that the other end has gone become ENODEV, the same
// answer as for an orderly end; other errors pass unchanged.
int ConnectionLost(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN ? ENODEV : error;
}

// Waits for the device's first datagram and answers what it grants.
int AwaitHello(int fd)
{
    // A fixed end time, so that signals interrupting the poll do not extend the wait: each new
    // round waits just for what is left, and at least 0, because a negative time would make poll
    // wait without limit.
    const auto deadline = std::chrono::steady_clock::now() + Node::kAnswerTimeLimit;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        const int count = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (count < 0 && errno == EINTR)
        {
            continue;
        }
        if (count < 0)
        {
            return errno;
        }
        if (count == 0)
        {
            return ETIMEDOUT;
        }
        break;
    }
    // One byte more than a hello, so that a longer datagram shows as a wrong size instead of
    // passing as a cut-off hello.
    std::uint8_t hello[Node::kHelloSize + 1];
    iovec part{hello, sizeof hello};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t size = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (size < 0)
    {
        return ConnectionLost(errno);
    }
    if (size == 0)
    {
        return ENODEV;
    }
    if (static_cast<std::size_t>(size) != Node::kHelloSize || (message.msg_flags & MSG_TRUNC) ||
        hello[0] != Node::kHello)
    {
        return EPROTO;
    }
    const std::uint32_t status = Node::GetU32(hello + 1);
    // Told apart before the general translation of a status, so that a device refusing the open
    // because it is held answers EACCES.
    if (status == Node::kOpenHeld)
    {
        return EACCES;
    }
    return Node::StatusError(status);
}

} // namespace

CDeviceHandle::Impl::Impl(CUniqueFd socket, DeviceAccess access)
    : CHandleCore(access), socket(std::move(socket))
{
}

// The part that Result and Cancel work on. A USB handle has its transfers in the USB object, and
// the base part of this Impl then stays unused by them.
Linux::CHandleCore& CDeviceHandle::Impl::Core()
{
    if (usb)
    {
        return *usb;
    }
    return *this;
}

// Needs the mutex. The counter wraps after 2^32 tags, so a tag still in use is stepped over.
// Example: with nextTag at 7 and a pending write tagged 7, the first round rejects 7 and the
// second answers 8, leaving nextTag at 9.
std::uint32_t CDeviceHandle::Impl::NextTag()
{
    for (;;)
    {
        const std::uint32_t tag = nextTag++;
        const bool used =
            (write.pending && writeTag == tag) ||
            std::any_of(controls.begin(), controls.end(),
                        [tag](const PendingControl* control) { return control->tag == tag; });
        if (!used)
        {
            return tag;
        }
    }
}

// Answers 0 when the datagram was sent or queued, so 0 does not mean that the device has it. When
// the socket is full the bytes are copied, and the caller's buffers are not needed after the
// return. The write tag lets CancelLocked find a queued write again.
int CDeviceHandle::Impl::Send(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> body,
                              std::optional<std::uint32_t> writeTag)
{
    // Sending directly is allowed just when nothing is queued; otherwise this datagram would
    // overtake earlier ones.
    if (outgoing.empty())
    {
        // Both parts go out in one call because the socket keeps datagram borders: two sends would
        // arrive as two messages. sendmsg does not write through these pointers, so casting const
        // away does no harm.
        iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                          {const_cast<std::uint8_t*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        if (::sendmsg(socket.Get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
        {
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
        {
            Fail(ConnectionLost(errno));
            return failure;
        }
    }
    // The socket is full: the driver thread sends it when the device has taken what came before.
    Outgoing later{std::vector<std::uint8_t>(header.begin(), header.end()), writeTag};
    later.datagram.insert(later.datagram.end(), body.begin(), body.end());
    outgoing.push_back(std::move(later));
    UpdateInterest();
    return 0;
}

void CDeviceHandle::Impl::Flush()
{
    // A datagram leaves the queue after the socket has taken it, so a full socket keeps it at the
    // front for the next round.
    while (!outgoing.empty())
    {
        const std::vector<std::uint8_t>& datagram = outgoing.front().datagram;
        if (::send(socket.Get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                Fail(ConnectionLost(errno));
            }
            break;
        }
        outgoing.pop_front();
    }
    // Stops asking for EPOLLOUT once the queue is empty. After a failure this does nothing.
    UpdateInterest();
}

// Brings the driver thread's watch in line with the queue. The field watched holds what is
// registered now, and 0 means not registered at all. Example: the first call, with an empty queue,
// adds EPOLLIN; when a datagram is queued, the next call modifies this to EPOLLIN | EPOLLOUT.
void CDeviceHandle::Impl::UpdateInterest()
{
    if (closed || failure)
    {
        return;
    }
    // Always read, so that confirmations and answers get through whatever the device sends.
    const std::uint32_t wanted =
        EPOLLIN | (outgoing.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    if (wanted == watched)
    {
        return;
    }
    const int operation = watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (int error = driver->Watch(operation, socket.Get(), id, wanted))
    {
        Fail(error);
        return;
    }
    watched = wanted;
}

// Runs for a socket the driver thread found ready. The connection may have been closed or have
// failed since the event was noted, so that is checked under the lock before the socket is
// touched.
void CDeviceHandle::Impl::OnReady(std::uint32_t ready, std::span<std::uint8_t> buffer)
{
    std::shared_ptr<CCompletionQueue::Shared> ended;
    {
        CLock lock(mutex);
        if (closed || failure)
        {
            return;
        }
        if (ready & EPOLLOUT)
        {
            Flush();
        }
        // Hang-ups and errors also go to Receive, where recvmsg first yields the data still
        // waiting and then tells why the connection ended. Flush may have failed the connection
        // just before, which closes the socket.
        if (!failure && (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        {
            Receive(buffer);
        }
        // A copy of the pointer, taken under the lock, keeps the queue's shared part alive while
        // the handler runs without it. If nothing was completed, Hand finds nothing to do.
        ended = queue;
    }
    if (ended)
    {
        ended->Hand();
    }
}

void CDeviceHandle::Impl::Receive(std::span<std::uint8_t> buffer)
{
    for (int i = 0; i < kReceiveBurst && !failure; ++i)
    {
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t size = ::recvmsg(socket.Get(), &message, MSG_DONTWAIT);
        if (size < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            {
                return;
            }
            Fail(ConnectionLost(errno));
            return;
        }
        // Zero bytes mean that the device closed its end. This also guarantees Dispatch at least
        // one byte to read the message kind from.
        if (size == 0)
        {
            Fail(ENODEV);
            return;
        }
        if (message.msg_flags & MSG_TRUNC)
        {
            Fail(EPROTO);
            return;
        }
        Dispatch(buffer.first(static_cast<std::size_t>(size)));
    }
}

// Handles one datagram, which must not be empty. A case that returns has accepted or deliberately
// ignored it; one that breaks has found it malformed or beyond a limit, and the connection fails
// with EPROTO below.
void CDeviceHandle::Impl::Dispatch(std::span<const std::uint8_t> datagram)
{
    switch (datagram[0])
    {
    case Node::kControlAnswer:
    {
        if (datagram.size() < Node::kControlAnswerHeaderSize)
        {
            break;
        }
        const std::uint32_t tag = Node::GetU32(&datagram[1]);
        const std::uint32_t status = Node::GetU32(&datagram[5]);
        const auto data = datagram.subspan(Node::kControlAnswerHeaderSize);
        auto found =
            std::find_if(controls.begin(), controls.end(),
                         [tag](const PendingControl* control) { return control->tag == tag; });
        if (found == controls.end())
        {
            return; // the caller gave up waiting, or cancelled
        }
        PendingControl& control = **found;
        // The request told the device how much room there is, so a longer answer breaks the
        // protocol. The request is still in the list at this point, so Fail finishes it and wakes
        // its caller.
        if (data.size() > control.output.size())
        {
            break;
        }
        // The entry points to a variable on the waiting caller's stack. It leaves the list before
        // the caller can wake and return, so that no pointer to it remains.
        controls.erase(found);
        control.done = true;
        control.error = Node::StatusError(status);
        if (control.error == 0)
        {
            std::copy(data.begin(), data.end(), control.output.begin());
            control.returned = data.size();
        }
        // Callers of Control share this condition, so all are woken and each checks its own done
        // flag.
        changed.notify_all();
        return;
    }
    case Node::kBulkOutDone:
    {
        if (datagram.size() != Node::kBulkOutDoneSize)
        {
            break;
        }
        const std::uint32_t tag = Node::GetU32(&datagram[1]);
        const std::uint32_t status = Node::GetU32(&datagram[5]);
        const std::uint32_t count = Node::GetU32(&datagram[9]);
        if (!write.pending || writeTag != tag)
        {
            return; // a cancelled write
        }
        // The device cannot have taken more than was sent: for a write of 100 bytes, a count of
        // 101 fails the connection. With an error status the count is ignored and 0 is reported.
        if (status == 0 && count > writeLength)
        {
            break;
        }
        Complete(write, CompletionKind::Write, Node::StatusError(status), status == 0 ? count : 0);
        return;
    }
    case Node::kBulkIn:
    {
        const auto data = datagram.subspan(Node::kBulkInHeaderSize);
        if (data.size() > Node::kMaxBulkIn)
        {
            break;
        }
        // A waiting read takes the data at once. Data is queued just when no read is pending, and
        // StartRead empties that queue first, which keeps the order of arrival.
        if (read.pending)
        {
            DeliverRead(data);
            return;
        }
        // With 256 transfers waiting, the next one fails the connection instead of letting memory
        // grow without bound.
        if (bulkIn.size() == kMaxWaitingBulkIn)
        {
            break;
        }
        bulkIn.emplace_back(data.begin(), data.end());
        return;
    }
    case Node::kEvent:
    {
        if (datagram.size() != Node::kEventSize)
        {
            break;
        }
        events.Push(datagram.subspan(1).first<Node::kEventRecordSize>());
        return;
    }
    default:
        break;
    }
    Fail(EPROTO);
}

// Fills the pending read with one transfer. Example: 600 bytes for a buffer of 512 copy 512 and
// end the read with EMSGSIZE; the other 88 are dropped and not kept for the next read.
void CDeviceHandle::Impl::DeliverRead(std::span<const std::uint8_t> data)
{
    const std::size_t count = std::min(data.size(), read.buffer.size());
    std::copy_n(data.begin(), count, read.buffer.begin());
    Complete(read, CompletionKind::Read, data.size() > read.buffer.size() ? EMSGSIZE : 0, count);
}

// Finishes the pending read, write and control requests with the given error. The device is not
// told: an answer it sends later finds no matching tag and Dispatch ignores it.
void CDeviceHandle::Impl::CancelLocked(int error)
{
    if (read.pending)
    {
        Complete(read, CompletionKind::Read, error, 0);
    }
    if (write.pending)
    {
        // A W still waiting in our own queue never reaches the device.
        std::erase_if(outgoing, [this](const Outgoing& item) REQUIRES(mutex)
                      { return item.writeTag == writeTag; });
        Complete(write, CompletionKind::Write, error, 0);
    }
    for (PendingControl* control : controls)
    {
        control->done = true;
        control->error = error;
    }
    controls.clear();
    changed.notify_all();
}

// Ends the connection for good, with the mutex held. The first error is kept and answered to later
// calls. Data already received stays in bulkIn for reads still to come, and the driver reference
// stays until Close, because Fail may run on the driver thread, which cannot join itself.
void CDeviceHandle::Impl::Fail(int error)
{
    if (failure || closed)
    {
        return;
    }
    failure = error;
    // The device ended the connection: it has gone, perhaps without removing its node.
    if (error == ENODEV)
    {
        GoneNodes::Mark(path, node);
    }
    CancelLocked(error);
    outgoing.clear();
    if (watched != 0)
    {
        // The watch is removed while the descriptor is still open; once closed, its number may be
        // given to another file.
        driver->Watch(EPOLL_CTL_DEL, socket.Get(), id, 0);
        watched = 0;
    }
    driver->Forget(id);
    socket.Reset();
}

int CDeviceHandle::Impl::Control(std::uint32_t code, std::span<const std::uint8_t> input,
                                 std::span<std::uint8_t> output, std::size_t& returned)
{
    if (input.size() > Node::kMaxControlData)
    {
        return EINVAL;
    }
    // A larger buffer is cut to the protocol's limit, so the size sent to the device and the check
    // on its answer agree.
    output = output.first(std::min(output.size(), Node::kMaxControlData));
    CLock lock(mutex);
    if (closed)
    {
        return EBADF;
    }
    if (failure)
    {
        return failure;
    }
    PendingControl pending{NextTag(), output};
    std::uint8_t header[Node::kControlHeaderSize];
    header[0] = Node::kControl;
    Node::PutU32(header + 1, pending.tag);
    Node::PutU32(header + 5, code);
    Node::PutU32(header + 9, static_cast<std::uint32_t>(output.size()));
    if (int error = Send(header, input, std::nullopt))
    {
        return error;
    }
    // Added after sending, yet no answer can be missed: Dispatch needs the mutex, which is held
    // from before the send until the wait below releases it.
    controls.push_back(&pending);
    if (!changed.wait_for(mutex, Node::kAnswerTimeLimit, [&pending] { return pending.done; }))
    {
        // The entry must go before this stack frame does. An answer that comes later finds no
        // request with its tag and is dropped.
        std::erase(controls, &pending);
        return ETIMEDOUT;
    }
    returned = pending.returned;
    return pending.error;
}

int CDeviceHandle::Open(const std::string& path, DeviceAccess access,
                        std::unique_ptr<CDeviceHandle>& handle)
{
    handle.reset();
    if (Usb::IsUsbPath(path))
    {
        std::shared_ptr<Usb::CUsbDevice> device;
        if (const int error = Usb::CUsbDevice::Open(path, access, device))
        {
            return error;
        }
        // For USB this Impl is a mere holder: it has no socket, node or driver thread, which is
        // why the public methods look at usb before anything else.
        auto impl = std::make_shared<Impl>(CUniqueFd(), access);
        impl->usb = std::move(device);
        handle.reset(new CDeviceHandle(std::move(impl)));
        return 0;
    }
    const std::size_t slash = path.rfind('/');
    std::string_view classGuid;
    if (slash == std::string::npos ||
        !Node::ParseNodeName(std::string_view(path).substr(slash + 1), classGuid))
    {
        return ENOENT;
    }
    CUniqueFd dir;
    if (int error = Node::OpenCheckedDirectory(path.substr(0, slash), dir))
    {
        return error;
    }
    CUniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket)
    {
        return errno;
    }
    // Bounds the connect when the device's queue of new connections is full.
    const timeval limit{static_cast<time_t>(Node::kAnswerTimeLimit.count() / 1000), 0};
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string name = path.substr(slash + 1);
    // Taken before connecting: a node that replaces this one since is never taken for it.
    struct stat node;
    if (::fstatat(dir.Get(), name.c_str(), &node, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return errno;
    }
    sockaddr_un address;
    socklen_t length;
    Node::NodeAddress(dir.Get(), name, address, length);
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    {
        switch (errno)
        {
        // For a Unix socket with a send time limit, connect reports a full queue of new
        // connections as EAGAIN once the limit has passed.
        case EAGAIN:
            return ETIMEDOUT;
        case ECONNREFUSED:
            // A node left behind by a device that has gone.
            GoneNodes::Mark(path, node);
            return ENODEV;
        default:
            return errno;
        }
    }
    dir.Reset();
    // A successful connect shows just that the node has a listener. The device grants or refuses
    // the open in its hello, so no handle is made before that.
    if (int error = AwaitHello(socket.Get()))
    {
        return error;
    }
    if (::fcntl(socket.Get(), F_SETFL, O_NONBLOCK) != 0)
    {
        return errno;
    }
    std::shared_ptr<CDriverThread> driver;
    try
    {
        driver = CDriverThread::Acquire();
    }
    catch (const std::system_error& error)
    {
        return error.code().value();
    }
    auto impl = std::make_shared<Impl>(std::move(socket), access);
    impl->path = path;
    impl->node = node;
    {
        // Held from before the connection is made known to the driver thread until its id and
        // watch are set, so that OnReady cannot see it half set up.
        CLock lock(impl->mutex);
        impl->driver = std::move(driver);
        impl->id = impl->driver->Add(impl);
        impl->UpdateInterest();
        if (impl->failure)
        {
            return impl->failure;
        }
    }
    handle.reset(new CDeviceHandle(std::move(impl)));
    return 0;
}

CDeviceHandle::CDeviceHandle(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

CDeviceHandle::~CDeviceHandle()
{
    Close();
}

int CDeviceHandle::IoControl(std::uint32_t code, std::span<const std::uint8_t> input,
                             std::span<std::uint8_t> output, std::size_t& returned)
{
    // Set before any branch, so that a request that fails early reports no bytes.
    returned = 0;
    if (m_impl->usb)
    {
        return m_impl->usb->IoControl(code, input, output, returned);
    }
    switch (code)
    {
    // Served here, never sent to the device.
    case DriverControl::kRegisterEvent:
        return m_impl->RegisterEvent(input);
    case DriverControl::kUnregisterEvent:
        return m_impl->UnregisterEvent(input);
    case DriverControl::kReadEventData:
        return m_impl->ReadEventRecord(output, returned);
    default:
        return m_impl->Control(code, input, output, returned);
    }
}

int CDeviceHandle::ReadAsync(std::span<std::uint8_t> buffer)
{
    if (m_impl->usb)
    {
        return m_impl->usb->ReadAsync(buffer);
    }
    std::shared_ptr<CCompletionQueue::Shared> ended;
    // StartRead has released the connection's mutex when it returns, so the handler called by Hand
    // may use this handle again, for example to start the next read.
    const int error = m_impl->StartRead(buffer, ended);
    if (ended)
    {
        ended->Hand();
    }
    return error;
}

int CDeviceHandle::Impl::StartRead(std::span<std::uint8_t> buffer,
                                   std::shared_ptr<CCompletionQueue::Shared>& ended)
{
    CLock lock(mutex);
    if (const int error = ReadRefused(buffer))
    {
        return error;
    }
    // Data that arrived before the read is delivered even when the device has gone since.
    if (bulkIn.empty() && failure)
    {
        return failure;
    }
    // The read is made pending before the queued data is looked at, because DeliverRead copies
    // into its buffer and completes it like one that had to wait.
    read.pending = true;
    read.done = false;
    read.buffer = buffer;
    if (!bulkIn.empty())
    {
        std::vector<std::uint8_t> data = std::move(bulkIn.front());
        bulkIn.pop_front();
        DeliverRead(data);
        // Set just when the read ended at once; otherwise OnReady hands the completion over when
        // the data comes.
        ended = queue;
    }
    return 0;
}

int CDeviceHandle::WriteAsync(std::span<const std::uint8_t> data)
{
    if (m_impl->usb)
    {
        return m_impl->usb->WriteAsync(data);
    }
    return m_impl->StartWrite(data);
}

// Starts one bulk write. On an error nothing is pending and the error is the sole answer; on 0 the
// outcome follows when the device confirms the tag. The data has then been sent or copied, so the
// caller's buffer is free again.
int CDeviceHandle::Impl::StartWrite(std::span<const std::uint8_t> data)
{
    CLock lock(mutex);
    if (const int error = WriteRefused(data.size()))
    {
        return error;
    }
    const std::uint32_t tag = NextTag();
    std::uint8_t header[Node::kBulkOutHeaderSize];
    header[0] = Node::kBulkOut;
    Node::PutU32(header + 1, tag);
    if (int error = Send(header, data, tag))
    {
        return error;
    }
    // Marked pending after the send but under the same lock, so the confirmation cannot be
    // dispatched before the tag and length are stored.
    write.pending = true;
    write.done = false;
    writeTag = tag;
    writeLength = data.size();
    return 0;
}

int CDeviceHandle::Result(Transfer which, std::size_t& bytes, std::chrono::milliseconds wait)
{
    return m_impl->Core().Result(which, bytes, wait);
}

void CDeviceHandle::Cancel()
{
    m_impl->Core().Cancel();
}

void CDeviceHandle::Close()
{
    if (m_impl->usb)
    {
        m_impl->usb->Close();
        return;
    }
    // Dropping what may be the last reference joins the driver thread, which may itself be
    // waiting for the connection's lock: so it is dropped only once the lock is released.
    std::shared_ptr<CDriverThread> driver;
    {
        Impl& impl = *m_impl;
        CLock lock(impl.mutex);
        // A second call does nothing, so the destructor may follow an explicit Close.
        if (impl.closed)
        {
            return;
        }
        impl.CancelLocked(ECANCELED);
        // After a failure, Fail has already removed the watch and closed the socket, so these
        // steps are skipped.
        if (!impl.failure)
        {
            if (impl.watched != 0)
            {
                impl.driver->Watch(EPOLL_CTL_DEL, impl.socket.Get(), impl.id, 0);
                impl.watched = 0;
            }
            impl.driver->Forget(impl.id);
            impl.socket.Reset();
        }
        // From here on Control answers EBADF, and a late OnReady for this connection returns
        // without touching the socket.
        impl.closed = true;
        impl.outgoing.clear();
        impl.bulkIn.clear();
        impl.events.Clear();
        impl.queue.reset();
        driver = std::move(impl.driver);
    }
}

} // namespace Platform
