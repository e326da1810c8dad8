#pragma once

class wxWindow;

// Keeps a static text's lines a few pixels inside its left and right edges. A line that the
// toolkit wraps as wide as the control lets the letters at its ends, which may reach a pixel past
// their own width, be cut; inside the padding they are drawn whole. Called on the GUI thread.
void SetHorizontalPadding(wxWindow* label, int pixels);
