// Base of the exceptions that must cross the boundary of a concurrent task with their type intact:
// a future rethrows a copy of the most derived type through clone() and raise().
#pragma once

#include <QException>

#include <string>
#include <utility>

namespace kestrovia
{
template <typename T>
class BaseQException : public QException
{
public:
    explicit BaseQException(std::string message) : message{std::move(message)} {}

    const char* what() const noexcept override { return message.c_str(); }

    void raise() const override { throw static_cast<const T&>(*this); }

    QException* clone() const override { return new T{static_cast<const T&>(*this)}; }

private:
    std::string message;
};
} // namespace kestrovia
