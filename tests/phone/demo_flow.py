"""The demo machine through orva-phone's page in headless Chromium, as a person goes through it:
the logon card, a wrong password and its refusal, the list, ">>" to the next page and "<<"
back, one appointment's details (on the colour screen) and Back to the list. Every check is on the text the phone's
screen shows (and the page's text, which must never show the password).

    demo_flow.py --phone http://127.0.0.1:8081/ --credentials var/demo-credentials [--screenshots DIR]

The credentials file holds "MAILBOX PASSWORD", as run.sh keeps it. With --screenshots the phone
is saved at the logon card, the list and the appointment (and the whole page at the list) as PNG
files in DIR. Exit 0 when every step showed what it should."""

import argparse
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from chromium import chromium

WAIT_SECONDS = 20
# The demo calendar's lunch, the day after today: always on the list's first page.
LUNCH_LINK = "12:30 Lunch with M"


class StepFailed(Exception):
    pass


class Phone:
    def __init__(self, browser):
        self.browser = browser

    def screen(self):
        return self.browser.find_element(By.ID, "screen").text

    def page(self):
        return self.browser.find_element(By.TAG_NAME, "body").text

    def wait_until(self, step, shows=(), hides=()):
        """Waits until the screen shows every text of shows and none of hides."""

        def done(_):
            text = self.screen()
            return all(t in text for t in shows) and not any(t in text for t in hides)

        try:
            WebDriverWait(self.browser, WAIT_SECONDS, poll_frequency=0.05).until(done)
        except Exception:
            raise StepFailed(
                f"{step}: the screen should show {list(shows)} and not {list(hides)}; it shows:\n"
                + self.screen()
            ) from None

    def type(self, field, text):
        box = self.browser.find_element(By.CSS_SELECTOR, f'#content input[name="{field}"]')
        box.clear()
        box.send_keys(text)

    def follow(self, link):
        self.browser.find_element(By.ID, "content").find_element(By.LINK_TEXT, link).click()

    def choose_screen(self, skin):
        Select(self.browser.find_element(By.ID, "skin")).select_by_value(skin)

    def soft_key(self, label):
        for key in ("soft-left", "soft-right"):
            button = self.browser.find_element(By.ID, key)
            if button.text == label:
                button.click()
                return
        raise StepFailed(f'no soft key "{label}" on the screen:\n{self.screen()}')

    def save(self, folder, name, whole_page=False):
        if not folder:
            return
        path = os.path.join(folder, name)
        self.browser.execute_script("document.activeElement.blur()")  # no focus ring in the picture
        if whole_page:
            self.browser.save_screenshot(path)
        else:
            self.browser.find_element(By.ID, "phone").screenshot(path)


def walk(phone, mailbox, password, screenshots):
    phone.wait_until("the logon card", shows=("Orvandel", "Mailbox:", "Password:", "login"))

    phone.type("U", mailbox)
    phone.type("P", "wrong-" + password)
    phone.follow("login")
    phone.wait_until("a wrong password", shows=("Could not logon you", "back"))
    if "wrong-" + password in phone.page() or "P=********" not in phone.page():
        raise StepFailed("the page shows the password typed, or no masked password in the request")

    phone.follow("back")
    phone.wait_until("back to the logon card", shows=("Mailbox:", "login"))
    phone.type("P", password)
    phone.save(screenshots, "phone-logon.png")
    phone.follow("login")
    phone.wait_until("the list", shows=(LUNCH_LINK, ">>"), hides=("<<",))
    if password in phone.page():
        raise StepFailed("the page shows the password")
    if "bytes of a 1000-byte packet" not in phone.page():
        raise StepFailed("the deck's size against the packet size is not shown:\n" + phone.page())
    phone.save(screenshots, "phone-list.png")
    phone.save(screenshots, "phone-page.png", whole_page=True)

    phone.follow(">>")
    phone.wait_until("the list's next page", shows=("<<",), hides=(LUNCH_LINK,))
    phone.follow("<<")
    phone.wait_until("back to the list's first page", shows=(LUNCH_LINK, ">>"), hides=("<<",))

    phone.choose_screen("colour")
    phone.follow(LUNCH_LINK)
    phone.wait_until(
        "the lunch's details on the colour screen",
        shows=("Subject:", "Lunch with Maria", "Location:", "Café Central", "CAL"),
    )
    phone.save(screenshots, "phone-appointment.png")
    phone.soft_key("Back")
    phone.wait_until("Back to the list", shows=(LUNCH_LINK, ">>"), hides=("Subject:",))


def run(phone_url, mailbox, password, screenshots=None):
    """Goes through the demo; 0 when every step showed what it should, else 1 (and why)."""
    if screenshots:
        os.makedirs(screenshots, exist_ok=True)
    with chromium() as browser:
        browser.get(phone_url)
        try:
            walk(Phone(browser), mailbox, password, screenshots)
        except StepFailed as failure:
            print(f"FAILED {failure}")
            print("the browser's console said:")
            for entry in browser.get_log("browser"):
                print("   ", entry["message"])
            return 1
    print("the demo went through: logon card, refusal, list, >> and <<, an appointment, Back")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--phone", required=True, help="the phone page's address")
    parser.add_argument("--credentials", required=True, help='a file of "MAILBOX PASSWORD"')
    parser.add_argument("--screenshots", help="a folder for the pictures")
    arguments = parser.parse_args()
    with open(arguments.credentials, encoding="utf-8") as file:
        mailbox, password = file.read().split()
    return run(arguments.phone, mailbox, password, arguments.screenshots)


if __name__ == "__main__":
    sys.exit(main())
