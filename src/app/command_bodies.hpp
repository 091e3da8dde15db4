#pragma once

#include "app/command_table.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace merrowtalk::app {

// The body of row `I`: a function of the row's body type.
template <std::size_t I>
using BodyOf = std::function<std::remove_pointer_t<decltype(std::get<I>(command_table).body)>>;

// The row named `name`, or `command_count` when none is.
constexpr std::size_t command_index(std::string_view name) {
    return static_cast<std::size_t>(std::find(command_names.begin(), command_names.end(), name) -
                                    command_names.begin());
}

// A command name as a template argument: `replace<"mox_pause">(…)`.
template <std::size_t N>
struct CommandName {
    char text[N]{};
    // Implicit, so that a string literal stands for the name.
    constexpr CommandName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The bodies the dispatcher hands decoded arguments to, one per row, in the argument order of the
// row. A body runs only once the row's window rule admitted the caller. Made with the program's
// bodies; tests and benchmarks replace some or all of them.
class CommandBodies {
    template <class>
    struct Slots;
    template <std::size_t... I>
    struct Slots<std::index_sequence<I...>> {
        using type = std::tuple<BodyOf<I>...>;
    };

public:
    CommandBodies() : CommandBodies(std::make_index_sequence<command_count>{}) {}

    template <std::size_t I>
    const BodyOf<I>& get() const {
        return std::get<I>(bodies_);
    }

    template <CommandName Name, class F>
    void replace(F body) {
        constexpr std::size_t index = command_index(Name.view());
        static_assert(index < command_count, "no command has that name");
        std::get<index>(bodies_) = BodyOf<index>(std::move(body));
    }

    // Replaces every body by `make(name, std::type_identity<BodyOf<I>>{})`.
    template <class Make>
    void replace_each(Make&& make) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((std::get<I>(bodies_) =
                  BodyOf<I>(make(command_names[I], std::type_identity<BodyOf<I>>{}))),
             ...);
        }
        (std::make_index_sequence<command_count>{});
    }

private:
    template <std::size_t... I>
    explicit CommandBodies(std::index_sequence<I...>)
        : bodies_(BodyOf<I>(std::get<I>(command_table).body)...) {}

    typename Slots<std::make_index_sequence<command_count>>::type bodies_;
};

// The program's bodies.
const CommandBodies& program_bodies();

} // namespace merrowtalk::app
