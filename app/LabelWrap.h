#pragma once

class wxStaticText;

// Lets a static text wrap its lines inside its own width, and answers the width at which its
// lines then break, so that texts can be measured the way it will show them. Called on the GUI
// thread once the control is made.
int WrapInside(wxStaticText& label);
