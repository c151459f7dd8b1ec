#include "CCheckApp.h"

int main(int argc, char** argv)
{
    CCheckApp app(argc, argv);
    return app.InitInstance();
}
