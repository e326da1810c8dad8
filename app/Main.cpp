// The program's entry: the toolkit makes the application object and runs it. Kept apart from the
// rest of app/ so that tests link the window without an entry point of their own.
#include "app/ImageTransferApp.h"

wxIMPLEMENT_APP(CImageTransferApp);
