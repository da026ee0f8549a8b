// SPDX-License-Identifier: GPL-3.0-or-later
#include "geometry.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace parvelin {

namespace {

// Stored values reach the whole range of int, so edges are computed in 64 bits.
struct Box {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0; // exclusive
    std::int64_t bottom = 0;

    [[nodiscard]] bool empty() const { return right <= left || bottom <= top; }
    [[nodiscard]] std::int64_t area() const {
        return empty() ? 0 : (right - left) * (bottom - top);
    }
};

Box boxOf(const Rect& r) {
    const std::int64_t left = r.left;
    const std::int64_t top = r.top;
    return {left, top, left + std::max(r.width, 0), top + std::max(r.height, 0)};
}

Box intersect(const Box& a, const Box& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// The area of the window that some screen shows. Screens may overlap (mirrored ones do), so the
// window is cut into the cells that the screens' edges make and each cell counts once.
std::int64_t visibleArea(const Box& window, std::span<const Rect> screens) {
    std::vector<Box> parts;
    std::vector<std::int64_t> xs{window.left, window.right};
    std::vector<std::int64_t> ys{window.top, window.bottom};
    for (const Rect& screen : screens) {
        const Box part = intersect(window, boxOf(screen));
        if (!part.empty()) {
            parts.push_back(part);
            xs.insert(xs.end(), {part.left, part.right});
            ys.insert(ys.end(), {part.top, part.bottom});
        }
    }
    std::ranges::sort(xs);
    std::ranges::sort(ys);
    std::int64_t area = 0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
            const Box cell{xs[i], ys[j], xs[i + 1], ys[j + 1]};
            if (!cell.empty() && std::ranges::any_of(parts, [&cell](const Box& part) {
                    return !intersect(cell, part).empty();
                })) {
                area += cell.area();
            }
        }
    }
    return area;
}

// How far apart two boxes are, squared; zero when they touch or overlap.
std::int64_t gapSquared(const Box& a, const Box& b) {
    const std::int64_t dx = std::max({std::int64_t{0}, b.left - a.right, a.left - b.right});
    const std::int64_t dy = std::max({std::int64_t{0}, b.top - a.bottom, a.top - b.bottom});
    // Gaps beyond 2^31 in both directions would overflow; such a window is far from all alike.
    constexpr std::int64_t kFar = std::int64_t{1} << 31;
    return std::min(dx, kFar) * std::min(dx, kFar) + std::min(dy, kFar) * std::min(dy, kFar);
}

// The screen closest to the window; among screens it overlaps, the one showing most of it.
const Rect& nearestScreen(const Box& window, std::span<const Rect> screens) {
    const auto key = [&window](const Rect& screen) {
        const Box box = boxOf(screen);
        return std::pair(gapSquared(window, box), -intersect(window, box).area());
    };
    return *std::ranges::min_element(screens, {}, key);
}

// Puts [start, start + length) inside [low, high), where it fits.
std::int64_t clampInto(std::int64_t start, std::int64_t length, std::int64_t low,
                       std::int64_t high) {
    return std::max(low, std::min(start, high - length));
}

} // namespace

Rect reachableGeometry(const Rect& stored, std::span<const Rect> screens) {
    Rect result = stored;
    result.width = std::max(result.width, kMinWindowWidth);
    result.height = std::max(result.height, kMinWindowHeight);
    const Box window = boxOf(result);
    const std::int64_t visible = visibleArea(window, screens);
    if (screens.empty() || visible >= window.area() - visible) {
        return result;
    }
    const Box screen = boxOf(nearestScreen(window, screens));
    const auto fit = [](int size, std::int64_t room, int minimum) {
        return static_cast<int>(
            std::max<std::int64_t>(std::min<std::int64_t>(size, room), minimum));
    };
    result.width = fit(result.width, screen.right - screen.left, kMinWindowWidth);
    result.height = fit(result.height, screen.bottom - screen.top, kMinWindowHeight);
    result.left = static_cast<int>(clampInto(window.left, result.width, screen.left, screen.right));
    result.top = static_cast<int>(clampInto(window.top, result.height, screen.top, screen.bottom));
    return result;
}

} // namespace parvelin
