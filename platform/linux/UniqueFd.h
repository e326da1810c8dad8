/*
 * A move-only owner of a file descriptor in which a negative value means empty; a move leaves the
 * source at -1.
 */
#pragma once

#include <unistd.h>
#include <utility>

namespace Platform::Linux
{

// Owns one file descriptor and closes it exactly once.
class CUniqueFd
{
public:
    CUniqueFd() = default;
    explicit CUniqueFd(int fd) : m_fd(fd) {}
    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept
    {
        // Moving onto itself is harmless: the exchange has already set m_fd to -1, so Reset closes
        // nothing and puts the descriptor back.
        Reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~CUniqueFd() { Reset(); }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    int Get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

} // namespace Platform::Linux
