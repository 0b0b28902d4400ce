"""Runs the WML rendering table (wml_render_test.html) in headless Chromium and prints its
results; exits 1 when a case failed or the page never finished."""

import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from chromium import chromium

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wml_render_test.html")


def main():
    with chromium() as browser:
        browser.get("file://" + PAGE)
        try:
            WebDriverWait(browser, 20).until(lambda b: b.title.startswith("done"))
        except Exception:
            print("the rendering tests did not finish; the browser's console said:")
            for entry in browser.get_log("browser"):
                print("   ", entry["message"])
            return 1
        print(browser.find_element(By.ID, "results").text)
        return 0 if browser.title == "done, 0 failed" else 1


if __name__ == "__main__":
    sys.exit(main())
