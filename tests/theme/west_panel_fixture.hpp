/*
 * Builds the text of a small TypeScript class in memory, so that tests can inspect or patch it.
 * source() yields one of two variants, which differ in the body of the drag method alone, and
 * replace_all() makes altered copies of a text. Neither keeps state between calls.
 */
#pragma once
// A gwWestPanel.ts of the supported shape (its class header, sizing methods, drag-bar reset and
// either drag handler), for the west panel and theme inspection tests.

#include <string>
#include <string_view>

namespace velmora::theme::testing {

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // matched again: "a" to "aa" in "aba" gives "aabaa" and stops. `from` must not be empty, since
  // an empty pattern matches at every position and the loop would not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// With `plain_drag` the drag handler does not resize the panel, so the patch needs live drag.
inline std::string source(bool plain_drag) {
  // The label, the comment behind it and the template literal hold braces that open no code block,
  // the one in the comment without a partner, so code that finds a method's end by counting braces
  // has to skip strings and comments. The std::string around the literals lets + append the chosen
  // drag method.
  return std::string(
             "import {GwDomNode} from \"../types/gwTypes\";\n"
             "\n"
             "/**\n"
             " * Zedorizid's TypeScript APIs are an early-stage feature and are subject to change in a future release.\n"
             " */\n"
             "export class GwWestPanel extends GwDraggableSystem {\n"
             "  private label = \"{ not a brace }\"; // nor } this\n"
             "\n"
             "  setWestPanelSizingOnEvent (): void {\n"
             "    this.setWestPanelSizing(gwMouse.position.x - this.offsetFromDragBar);\n"
             "    gwResizer.check();\n"
             "  }\n"
             "\n"
             "  setWestPanelSizing (pixelWidth: string | number | null, recalculateCenterPanel: boolean = true): void {\n"
             "    const wp = this.getWestPanelEl();\n"
             "    const isMin = pixelWidth === 0;\n"
             "    gwUtil.conditionalAddRemoveClass(isMin, \".gw-MenuActionsWidget\", \".gw-makeWestPanel--min\");\n"
             "    if (recalculateCenterPanel) {\n"
             "      gwResizer.check();\n"
             "    }\n"
             "  }\n"
             "\n"
             "  getWestPanelEl (): GwDomNode {\n"
             "    return document.getElementById(`gw-west-${\"panel\"}`);\n"
             "  }\n"
             "\n"
             "  private resetDragBar (): void {\n"
             "    this.dragBar.style.right = null as any;\n"
             "    this.dragBar.style.top = null as any;\n"
             "  }\n"
             "\n") +
         (plain_drag ? "  drag (el: GwDomNode): void {\n    this.moveDragBarToMouse();\n  }\n"
                     : "  drag (el: GwDomNode): void {\n    this.moveDragBarToMouse();\n    this.setWestPanelSizingOnEvent();\n  }\n") +
         "}\n";
}


}  // namespace velmora::theme::testing
